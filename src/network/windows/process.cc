#include "network/process.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/windows/wide.h"

namespace kesto::network {
namespace {

// Sole owner of a kernel handle. Reset leaves null behind, so closing early and then destroying
// the object closes the handle once. out() exposes the raw slot without closing what it holds, so
// use it only on an empty Handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

using platform::windows::Invalid;
using platform::windows::NarrowText;
using platform::windows::WidePath;

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them. One backslash before a quote therefore
    // becomes three: two for the backslash itself and one to escape the quote.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled to keep them from escaping
  // it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

const Error& ErrProcessFailed() {
  static const Error error = Error::Sentinel("process failed");
  return error;
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  const Result<std::wstring> converted = WidePath(name, "getenv", Invalid::kReplace);
  if (!converted.ok()) return std::nullopt;
  const std::wstring& wide = *converted;
  const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
  value.resize(got);
  Result<std::string> narrow = NarrowText(value, "getenv", Invalid::kReplace);
  if (!narrow.ok()) return std::nullopt;
  return std::move(*narrow);
}

Error RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view input, size_t max_output, std::string* output) {
  output->clear();
  if (Error done = ctx.Err(); !done.ok()) return done;

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle stdin_child, stdin_ours, output_ours, output_child;
  if (!CreatePipe(stdin_child.out(), stdin_ours.out(), &inherit, 0) ||
      !CreatePipe(output_ours.out(), output_child.out(), &inherit, 0)) {
    return Error::System(static_cast<int>(GetLastError()), "pipe", "");
  }
  SetHandleInformation(stdin_ours.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_ours.get(), HANDLE_FLAG_INHERIT, 0);

  // A job that kills everything in it when it is closed or terminated, so that the
  // program's own children die with it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return Error::System(static_cast<int>(GetLastError()), "create job", "");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  const Result<std::wstring> application = WidePath(program, "start", Invalid::kReplace);
  if (!application.ok()) return application.error();
  std::wstring line;
  AppendQuoted(line, *application);
  for (const std::string& arg : args) {
    const Result<std::wstring> wide_arg = WidePath(arg, "start", Invalid::kReplace);
    if (!wide_arg.ok()) return wide_arg.error();
    line += L' ';
    AppendQuoted(line, *wide_arg);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdin_child.get();
  startup.hStdOutput = output_child.get();
  startup.hStdError = output_child.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return Error::System(static_cast<int>(GetLastError()), "start", program);
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Outside the job, neither the deadline nor a cancellation could stop the program: it
  // must not run at all then.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const int error = static_cast<int>(GetLastError());
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return Error::System(error, "start", program);
  }
  ResumeThread(thread.get());
  stdin_child.Reset();
  output_child.Reset();

  std::atomic<bool> killed{false};
  const DoneSubscription kill_on_done = ctx.OnDone([&] {
    killed = true;
    TerminateJobObject(job.get(), 1);
  });

  // Standard input is written by a helper thread while this one reads the output, so
  // that neither side can fill its pipe and wait for the other.
  std::thread writer([&stdin_ours, input] {
    size_t written = 0;
    while (written < input.size()) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(input.size() - written, 1 << 20));
      DWORD n = 0;
      if (!WriteFile(stdin_ours.get(), input.data() + written, piece, &n, nullptr)) break;
      written += n;
    }
    stdin_ours.Reset();
  });
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(output_ours.get(), chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    const size_t keep = std::min<size_t>(n, max_output - std::min(max_output, output->size()));
    output->append(chunk, keep);
  }
  writer.join();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // A program that finished on its own before the kill landed succeeded; the exit code
  // the job's termination sets is 1, never 0.
  if (code == 0) return Error();
  if (killed) {
    Error done = ctx.Err();
    return done.ok() ? Error::WrapText("terminated", ErrProcessFailed()) : done;
  }
  return Error::WrapText("exit status " + std::to_string(code), ErrProcessFailed());
}

}  // namespace kesto::network
