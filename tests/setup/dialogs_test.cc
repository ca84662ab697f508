// The native dialogs with stand-ins for PowerShell (under a temporary SystemRoot) and
// zenity (on PATH), which record their arguments and standard input.

#include "setup/dialogs.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/process.h"
#include "setup/internal/text.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::setup {
namespace {

using testing::ScopedEnv;
using testing::StandIn;
using testing::TempDir;

// Decodes "-EncodedCommand" text back to UTF-8, independently of the encoder.
std::string DecodeCommand(const std::string& encoded) {
  const std::optional<std::string> bytes = Base64Decode(encoded);
  EXPECT_TRUE(bytes.has_value());
  // EXPECT_TRUE does not end the function, so this return keeps the code below from reading an
  // empty optional. An odd byte count cannot be whole UTF-16 units either, and the placeholder
  // matches no script.
  if (!bytes || bytes->size() % 2 != 0) return "<undecodable>";
  std::u16string units;
  for (size_t i = 0; i < bytes->size(); i += 2) {
    // The low byte comes first. The unsigned casts keep a byte of 0x80 or more from sign-extending
    // over the other half: the bytes 39 04 give 0x0439.
    units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                   (static_cast<unsigned char>((*bytes)[i + 1]) << 8));
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate takes the next unit with it, and ++i consumes that unit. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    // The size of the code point picks the UTF-8 length. 0x20AC falls in the three-byte range:
    // 0xE0|2, 0x80|2 and 0x80|0x2C make E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(DialogScript, PrefixAndTailByKind) {
  // Both scripts take the prompt from standard input into $text, so no prompt text ever becomes
  // part of the PowerShell source and none needs quoting. The encodings are set first, so that the
  // prompt is read as UTF-8.
  const std::string prefix =
      "[Console]::InputEncoding=New-Object System.Text.UTF8Encoding; [Console]::OutputEncoding=New-Object "
      "System.Text.UTF8Encoding; Add-Type -AssemblyName System.Windows.Forms; "
      "$text=[Console]::In.ReadToEnd(); ";
  const std::string file_tail =
      "$d=New-Object System.Windows.Forms.OpenFileDialog; $d.Title=$text; $d.Filter='Kesto profiles and "
      "permits|*.kesto;*.json|All files|*.*'; if($d.ShowDialog() -ne 'OK'){exit 2}; "
      "[Console]::Write($d.FileName)";
  const std::string box_tail = "[void][System.Windows.Forms.MessageBox]::Show($text,'Kesto')";
  EXPECT_EQ(DialogScript("file"), prefix + file_tail);
  // The kind is matched exactly: an empty one and the capitalised "File" both get the message box,
  // not the file dialog.
  for (const char* kind : {"info", "error", "", "File"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(DialogScript(kind), prefix + box_tail);
  }
}

TEST(EncodeCommand, Utf16LittleEndianBase64WithSurrogatePairs) {
  // "A", "й" (two bytes), "€" (three bytes), "😀" (four bytes: a surrogate pair).
  EXPECT_EQ(EncodeCommand("A"), "QQA=");
  // U+0439 becomes the bytes 39 04, low byte first, and those are "OQQ=" in Base64. Big-endian
  // output would encode 04 39 instead.
  EXPECT_EQ(EncodeCommand("\xD0\xB9"), "OQQ=");
  EXPECT_EQ(EncodeCommand("\xE2\x82\xAC"), "rCA=");
  EXPECT_EQ(EncodeCommand("\xF0\x9F\x98\x80"), "PdgA3g==");
  for (const char* kind : {"file", "info"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(DecodeCommand(EncodeCommand(DialogScript(kind))), DialogScript(kind));
  }
}

class PowerShellDialogTest : public ::testing::Test {
 protected:
  PowerShellDialogTest() : system_root_("SystemRoot", root_.path().string()) {}

  StandIn Install(const std::string& tail) {
    return StandIn(root_, "System32/WindowsPowerShell/v1.0/powershell.exe", tail);
  }

  TempDir root_;
  ScopedEnv system_root_;
};

TEST_F(PowerShellDialogTest, FileDialogReturnsThePathIntact) {
  const std::string chosen = "C:\\Users\\Админ\\Мои документы\\org profile.kesto";
  const StandIn powershell = Install("printf '%s\\r\\n' '" + chosen + "'");
  auto answer = PowerShellDialogs()->Show("file", "Выберите профиль организации (.kesto)");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, chosen);
  const std::vector<std::string> args = powershell.Args();
  // Fatal on a mismatch, because the lines below index the vector.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-STA");
  EXPECT_EQ(args[2], "-EncodedCommand");
  EXPECT_EQ(DecodeCommand(args[3]), DialogScript("file"));
  // The prompt travels only on standard input; the four arguments hold no trace of it.
  EXPECT_EQ(powershell.Input(), "Выберите профиль организации (.kesto)");
}

TEST_F(PowerShellDialogTest, MessageBoxGetsAMultiLinePromptUnchanged) {
  const StandIn powershell = Install("exit 0");
  // LF and CR LF are mixed on purpose: neither may be normalised on the way to the child's input.
  const std::string prompt = "Kesto настроен. Служба запущена.\n\nВторой абзац.\r\nТретий";
  auto answer = PowerShellDialogs()->Show("info", prompt);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(powershell.Input(), prompt);
  EXPECT_EQ(DecodeCommand(powershell.Args().at(3)), DialogScript("info"));
}

TEST_F(PowerShellDialogTest, EveryFailureIsTheOneDialogError) {
  struct Case {
    const char* name;
    const char* tail;  // nullptr: no powershell.exe at all
  };
  for (const Case& c : {Case{"cancelled", "echo 'ignored' >&2; exit 2"}, Case{"failed", "exit 1"},
                        Case{"missing", nullptr}}) {
    SCOPED_TRACE(c.name);
    // A root for each case, hiding the fixture's, so that in the "missing" case there is really no
    // powershell.exe to find.
    TempDir root;
    ScopedEnv system_root("SystemRoot", root.path().string());
    if (c.tail != nullptr) StandIn(root, "System32/WindowsPowerShell/v1.0/powershell.exe", c.tail);
    auto answer = PowerShellDialogs()->Show("file", "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().Is(ErrDialog()));
    EXPECT_EQ(answer.error().text(), ErrDialog().text());
  }
  // The one error text has to name both ways out: installing zenity, or passing the profile with
  // --profile and no dialog.
  EXPECT_NE(ErrDialog().text().find("zenity"), std::string::npos);
  EXPECT_NE(ErrDialog().text().find("--profile"), std::string::npos);
}

class ZenityTest : public ::testing::Test {
 protected:
  ZenityTest()
      : path_("PATH", bin_.path().string() + ":/usr/bin:/bin"),
        display_("DISPLAY", ":99"),
        wayland_("WAYLAND_DISPLAY", std::nullopt) {}

  TempDir bin_;
  ScopedEnv path_;
  ScopedEnv display_;
  ScopedEnv wayland_;
};

TEST_F(ZenityTest, FileSelectionWithTheTwoFilters) {
  const StandIn zenity(bin_, "zenity", "printf '%s\\n' '/home/админ/Загрузки/org 1.kesto'");
  auto answer = ZenityDialogs()->Show("file", "Выберите профиль организации (.kesto)");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "/home/админ/Загрузки/org 1.kesto");
  EXPECT_EQ(zenity.Args(),
            (std::vector<std::string>{"--file-selection", "--title=Выберите профиль организации (.kesto)",
                                      "--file-filter=Kesto profiles and permits | *.kesto *.json",
                                      "--file-filter=All files | *"}));
}

TEST_F(ZenityTest, MessageBoxesShowTheTextAsGiven) {
  const StandIn zenity(bin_, "zenity", "exit 0");
  struct Case {
    const char* kind;
    const char* option;
  };
  // A kind that is neither "info" nor "error" falls back to the information box.
  for (const Case& c : {Case{"info", "--info"}, Case{"error", "--error"}, Case{"other", "--info"}}) {
    SCOPED_TRACE(c.kind);
    auto answer = ZenityDialogs()->Show(c.kind, "Kesto: <b>line one</b>\nC:\\new & more");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "");
    // No markup, and backslashes doubled against zenity's escape processing.
    EXPECT_EQ(zenity.Args(), (std::vector<std::string>{c.option, "--title=Kesto", "--no-markup",
                                                       "--text=Kesto: <b>line one</b>\nC:\\\\new & more"}));
  }
}

TEST_F(ZenityTest, CancelledOrWithoutADisplayIsTheDialogError) {
  {
    const StandIn zenity(bin_, "zenity", "exit 1");
    auto answer = ZenityDialogs()->Show("file", "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().Is(ErrDialog()));
  }
  {
    const StandIn zenity(bin_, "zenity", "exit 0");
    std::filesystem::remove(zenity.path() + ".args");
    ScopedEnv no_display("DISPLAY", std::nullopt);
    auto answer = ZenityDialogs()->Show("info", "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().Is(ErrDialog()));
    EXPECT_FALSE(zenity.Ran()) << "zenity is not started without a display";
  }
  {
    // DISPLAY is the fixture's again here, so the error comes from finding no zenity on PATH, not
    // from a lacking display.
    ScopedEnv empty_path("PATH", "/nonexistent");
    auto answer = ZenityDialogs()->Show("info", "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().Is(ErrDialog()));
  }
}

}  // namespace
}  // namespace kesto::setup
