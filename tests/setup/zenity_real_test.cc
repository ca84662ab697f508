// The real zenity in a virtual X display (Xvfb), driven by xdotool as a user would: the
// file dialog returns a Cyrillic path with spaces intact, a message box closed with OK
// answers nothing, and a cancelled dialog is the dialog error. Skipped only where the
// machine lacks one of the three programs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/process.h"
#include "setup/dialogs.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::setup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class RealZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"zenity", "Xvfb", "xdotool"}) {
      if (!platform::FindOnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    // Xvfb picks a free display itself and writes its number to the descriptor -displayfd
    // names (3, a file here), so parallel runs never race for one.
    const std::string number_file = scratch_.path() / "display";
    xvfb_.emplace(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec \"$1\" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$2\"",
                                 "sh", *platform::FindOnPath("Xvfb"), number_file},
        scratch_.path().string(), scratch_);
    for (int i = 0; i < 200 && display_.empty(); ++i) {
      const std::string written =
          std::filesystem::exists(number_file) ? testing::ReadFile(number_file) : std::string();
      if (!written.empty() && written.back() == '\n') {
        display_ = written;
        display_.pop_back();
        display_.insert(display_.begin(), ':');
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_FALSE(display_.empty()) << "Xvfb did not come up";
    display_env_.emplace("DISPLAY", display_);
  }

  void TearDown() override {
    if (xvfb_) xvfb_->Signal(SIGTERM);
  }

  // Runs xdotool with args, bounded to half a minute.
  Error Xdotool(std::vector<std::string> args) {
    auto [ctx, scope] = Context().WithTimeout(30s);
    std::string output;
    const Error err = platform::RunProcess(ctx, *platform::FindOnPath("xdotool"), args, "", 4096, &output);
    if (!err.ok()) return Error::Message(err.text() + ": " + output);
    return Error();
  }

  // Gives the keyboard focus to the window whose name matches title, once it is mapped. No
  // window manager runs in Xvfb, so this is done by hand; a window found a moment before it
  // is viewable refuses the focus (BadMatch), so a refusal is tried again for a while.
  Error FocusWindow(const std::string& title) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    Error last;
    do {
      last = Xdotool({"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1"});
      if (last.ok()) return last;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return last;
  }

  // Shows the dialog on another thread while this one plays the user, once a window whose
  // name matches the regular expression title is up. On a loaded machine a key can reach
  // the dialog before it acts on keys, and the file chooser's completion can change what
  // was typed while it was typed, so that Return alone finds no such file: while the
  // dialog stays up, all of the actions are played again, a few times (each list replaces
  // what an earlier round left, as select-all before typing does). When playing the user
  // fails, the display is taken away so that the dialog ends and the test fails instead of
  // hanging.
  Result<std::string> ShowAnd(std::string_view kind, const std::string& prompt, const std::string& title,
                              const std::vector<std::vector<std::string>>& actions) {
    std::future<Result<std::string>> shown =
        std::async(std::launch::async, [kind, prompt] { return ZenityDialogs()->Show(kind, prompt); });
    Error played = FocusWindow(title);
    for (std::size_t i = 0; played.ok() && i < actions.size(); ++i) played = Xdotool(actions[i]);
    for (int again = 0; played.ok() && again < 5 && shown.wait_for(10s) != std::future_status::ready;
         ++again) {
      if (Error focused = FocusWindow(title); !focused.ok()) {
        // Gone while being looked for: closed by the keys already played.
        if (shown.wait_for(0s) != std::future_status::ready) played = focused;
        break;
      }
      for (std::size_t i = 0; played.ok() && i < actions.size(); ++i) played = Xdotool(actions[i]);
    }
    if (played.ok() && shown.wait_for(10s) != std::future_status::ready) {
      played = Error::Message("the dialog is still open");
    }
    if (!played.ok()) {
      xvfb_->Signal(SIGTERM);
      shown.wait();
      ADD_FAILURE() << "xdotool: " << played.text();
      return played;
    }
    return shown.get();
  }

  TempDir scratch_;
  std::string display_;
  std::optional<testing::Child> xvfb_;
  std::optional<ScopedEnv> display_env_;
};

TEST_F(RealZenity, FileMessageAndCancel) {
  const std::string path = scratch_.WriteFile("Мои профили/org профиль.kesto", "{}");
  const std::string title = "Выберите профиль организации (.kesto)";
  const std::string title_pattern = "^Выберите профиль организации";
  auto chosen = ShowAnd("file", title, title_pattern,
                        {{"key", "ctrl+l"},
                         {"key", "ctrl+a"},
                         {"type", "--delay", "80", path},
                         {"sleep", "0.3"},
                         {"key", "Return"}});
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(*chosen, path);

  auto closed = ShowAnd("info", "Строка один\nСтрока два", "^Kesto$", {{"key", "Return"}});
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(*closed, "");

  auto cancelled = ShowAnd("file", title, title_pattern, {{"key", "Escape"}});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrDialog()));
}

}  // namespace
}  // namespace kesto::setup
