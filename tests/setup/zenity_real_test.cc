// The real zenity in a virtual X display (Xvfb), driven by xdotool as a user would: the
// file dialog returns a Cyrillic path with spaces intact, a message box closed with OK
// answers nothing, and a cancelled dialog is the dialog error. Skipped only where the
// machine lacks one of the three programs.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    // A display number of our own: the first whose socket is free.
    for (int n = 90 + getpid() % 100;; ++n) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        display_ = ":" + std::to_string(n);
        socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
        break;
      }
    }
    xvfb_.emplace(std::vector<std::string>{*platform::FindOnPath("Xvfb"), display_, "-screen", "0", "1024x768x24",
                                           "-nolisten", "tcp"},
                  scratch_.path().string(), scratch_);
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket_)) << "Xvfb did not come up on " << display_;
    display_env_.emplace("DISPLAY", display_);
  }

  void TearDown() override {
    if (xvfb_) xvfb_->Signal(SIGTERM);
  }

  // Runs xdotool with args, bounded to half a minute.
  void Xdotool(std::vector<std::string> args) {
    auto [ctx, scope] = Context().WithTimeout(30s);
    std::string output;
    const Error err = platform::RunProcess(ctx, *platform::FindOnPath("xdotool"), args, "", 4096, &output);
    ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  }

  // Shows the dialog on another thread while this one plays the user, once a window whose
  // name matches the regular expression title is up.
  Result<std::string> ShowAnd(std::string_view kind, const std::string& prompt, const std::string& title,
                              const std::vector<std::vector<std::string>>& actions) {
    std::future<Result<std::string>> shown = std::async(std::launch::async, [kind, prompt] {
      return ZenityDialogs()->Show(kind, prompt);
    });
    // No window manager runs in Xvfb: the dialog is given the keyboard focus by hand.
    Xdotool({"search", "--sync", "--name", title, "windowfocus", "--sync", "%1"});
    for (const auto& action : actions) Xdotool(action);
    return shown.get();
  }

  TempDir scratch_;
  std::string display_;
  std::string socket_;
  std::optional<testing::Child> xvfb_;
  std::optional<ScopedEnv> display_env_;
};

TEST_F(RealZenity, FileMessageAndCancel) {
  const std::string path = scratch_.WriteFile("Мои профили/org профиль.kesto", "{}");
  const std::string title = "Выберите профиль организации (.kesto)";
  const std::string title_pattern = "^Выберите профиль организации";
  auto chosen = ShowAnd("file", title, title_pattern,
                        {{"key", "ctrl+l"}, {"type", "--delay", "20", path}, {"sleep", "0.3"}, {"key", "Return"}});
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
