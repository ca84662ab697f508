#include "setup/dialogs.h"

#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/utf16.h"
#include "platform/process.h"
#include "setup/internal/text.h"

namespace kesto::setup {
namespace {

constexpr std::string_view kScriptPrefix =
    "[Console]::InputEncoding=New-Object System.Text.UTF8Encoding; "
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding; "
    "Add-Type -AssemblyName System.Windows.Forms; $text=[Console]::In.ReadToEnd(); ";
constexpr std::string_view kFileTail =
    "$d=New-Object System.Windows.Forms.OpenFileDialog; $d.Title=$text; "
    "$d.Filter='Kesto profiles and permits|*.kesto;*.json|All files|*.*'; "
    "if($d.ShowDialog() -ne 'OK'){exit 2}; [Console]::Write($d.FileName)";
constexpr std::string_view kMessageTail = "[void][System.Windows.Forms.MessageBox]::Show($text,'Kesto')";

// A path can be long; a message box answers with nothing.
constexpr size_t kMaxAnswerBytes = 65536;

// Runs the dialog's child and hands back its standard output trimmed; every failure is
// the one dialog error.
Result<std::string> RunDialog(platform::ProcessRequest request) {
  request.capture = platform::Capture::kStandardOutput;
  request.max_output = kMaxAnswerBytes;
  std::string output;
  // A dialog waits for the user as long as it takes: no deadline, no cancellation.
  if (Error err = platform::RunProcess(Context(), request, &output); !err.ok()) return ErrDialog();
  return std::string(TrimSpace(output));
}

class PowerShell final : public Dialogs {
 public:
  Result<std::string> Show(std::string_view kind, std::string_view prompt) override {
    platform::ProcessRequest request;
    request.program = platform::PowerShellPath();
    request.args = {"-NoProfile", "-STA", "-EncodedCommand", EncodeCommand(DialogScript(kind))};
    request.input = prompt;
    return RunDialog(std::move(request));
  }
};

// zenity shows --text through g_strcompress, which would turn "\n" in a path into a line
// break: backslashes are doubled so that the text arrives as given. Markup is off.
std::string ZenityText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class Zenity final : public Dialogs {
 public:
  Result<std::string> Show(std::string_view kind, std::string_view prompt) override {
    const auto has = [](const char* name) {
      const auto value = platform::GetEnvironment(name);
      return value.has_value() && !value->empty();
    };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) return ErrDialog();
    const std::optional<std::string> zenity = platform::FindOnPath("zenity");
    if (!zenity) return ErrDialog();
    platform::ProcessRequest request;
    request.program = *zenity;
    if (kind == kFileDialog) {
      request.args = {"--file-selection", "--title=" + std::string(prompt),
                      "--file-filter=Kesto profiles and permits | *.kesto *.json",
                      "--file-filter=All files | *"};
    } else {
      request.args = {kind == kErrorDialog ? "--error" : "--info", "--title=Kesto", "--no-markup",
                      "--text=" + ZenityText(prompt)};
    }
    return RunDialog(std::move(request));
  }
};

}  // namespace

const Error& ErrDialog() {
  static const Error error = Error::Sentinel(
      "диалог закрыт или недоступен; на рабочем столе Linux для диалогов нужна утилита zenity, "
      "а на сервере запустите настройку с --profile вместо диалогов");
  return error;
}

std::string DialogScript(std::string_view kind) {
  std::string script(kScriptPrefix);
  script += kind == kFileDialog ? kFileTail : kMessageTail;
  return script;
}

std::string EncodeCommand(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() * 2);
  for (const char16_t unit : utf16::FromUtf8(script)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return Base64Encode(bytes);
}

std::unique_ptr<Dialogs> PowerShellDialogs() { return std::make_unique<PowerShell>(); }
std::unique_ptr<Dialogs> ZenityDialogs() { return std::make_unique<Zenity>(); }

std::unique_ptr<Dialogs> PlatformDialogs() {
#ifdef _WIN32
  return PowerShellDialogs();
#else
  return ZenityDialogs();
#endif
}

}  // namespace kesto::setup
