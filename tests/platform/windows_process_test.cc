// RunProcess on Windows: the command line as the child splits it again, standard input and
// output, exit statuses, the environment, and that only the standard handles are inherited.

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace kesto::platform {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;
using testing::StandInReply;
using testing::TempDir;

TEST(WindowsRunProcess, ArgumentsInputAndOutputArriveIntact) {
  TempDir dir;
  const StandIn program(dir, "bin/program.exe", StandInReply{"out:\xD0\xB4\r\n", "err\n", 0, ""});
  const std::vector<std::string> args = {"plain",      "two words",
                                         "",           "quote\"inside",
                                         "trailing\\", "back\\\\slashes\\\"quote",
                                         "tab\there",  "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                         "new\nline"};
  ProcessRequest request;
  request.program = program.path();
  request.args = args;
  const std::string input = std::string("line one\r\nline two\0with zero", 28);
  request.input = input;
  std::string output;
  for (const Capture capture : {Capture::kCombined, Capture::kStandardOutput, Capture::kNothing}) {
    SCOPED_TRACE(static_cast<int>(capture));
    request.capture = capture;
    const Error err = RunProcess(Context(), request, &output);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(program.Args(), args);
    EXPECT_EQ(program.Input(), input);
    const std::string expected = capture == Capture::kCombined         ? "out:\xD0\xB4\r\nerr\n"
                                 : capture == Capture::kStandardOutput ? "out:\xD0\xB4\r\n"
                                                                       : "";
    EXPECT_EQ(output, expected);
  }
}

TEST(WindowsRunProcess, ExitStatusesMissingProgramsAndEnvironment) {
  TempDir dir;
  const StandIn failing(dir, "failing.exe", StandInReply{"partial", "", 3, ""});
  std::string output;
  Error err = RunProcess(Context(), failing.path(), {}, "", 4, &output);
  EXPECT_EQ(err.text(), "exit status 3");
  EXPECT_TRUE(err.Is(ErrProcessFailed()));
  EXPECT_EQ(output, "part") << "the first max_output bytes are kept";

  err = RunProcess(Context(), dir.Join("missing.exe"), {}, "", 100, &output);
  EXPECT_TRUE(err.IsNotFound()) << err.text();

  // The request's variables are set on top of this process's environment for the child,
  // replacing one of the same name whatever its case.
  const StandIn child(dir, "env.exe", StandInReply{});
  ProcessRequest request;
  request.program = child.path();
  request.environment = {{"KESTO_DATA", "D:\\\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"},
                         {"path", "C:\\only"}};
  ASSERT_TRUE(RunProcess(Context(), request, &output).ok());
  EXPECT_EQ(child.Variable("KESTO_DATA"), "D:\\\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5");
  EXPECT_EQ(child.Variable("path"), "C:\\only");
  EXPECT_EQ(child.Variable("PATH"), std::nullopt) << "one variable of that name, not two";
  EXPECT_TRUE(child.Variable("SystemRoot").has_value()) << "the rest of this process's environment";
}

TEST(WindowsRunProcess, ACancelledContextKillsTheProgram) {
  TempDir dir;
  const StandIn held(dir, "held.exe", StandInReply{"", "", 0, dir.Join("never")});
  auto [ctx, cancel] = Context().WithTimeout(300ms);
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  const Error err = RunProcess(ctx, held.path(), {}, "", 100, &output);
  EXPECT_TRUE(err.Is(Context::DeadlineExceeded())) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// An inheritable handle of this process (here the write end of a pipe, as another thread's
// child would have) must not reach the child: the pipe's reader sees its end as soon as
// this process closes its own write end, even while the child still runs.
TEST(WindowsRunProcess, OnlyTheStandardHandlesAreInherited) {
  TempDir dir;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  const std::string release = dir.Join("release");
  const StandIn held(dir, "held.exe", StandInReply{"", "", 0, release});
  std::string output;
  Error result;
  std::thread run([&] { result = RunProcess(Context(), held.path(), {}, "", 100, &output); });
  for (int i = 0; i < 600 && !held.Ran(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held.Ran());
  CloseHandle(write_end);
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD code = GetLastError();
  dir.WriteFile("release", "");
  run.join();
  CloseHandle(read_end);
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_FALSE(peeked) << "the child holds the pipe's write end";
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace kesto::platform
