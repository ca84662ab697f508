#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/wide.h"

namespace kesto::platform {
namespace {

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

// A thread attribute list naming the only handles a child inherits. The handles must stay
// open until CreateProcessW has returned; the list refers to this object's copy of them.
class AttributeList {
 public:
  static Result<AttributeList> WithHandles(std::vector<HANDLE> handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList list;
    list.storage_.resize(size);
    list.handles_ = std::move(handles);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
      return Error::System(static_cast<int>(GetLastError()), "start", "attribute list");
    }
    list.initialized_ = true;
    if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.handles_.data(),
                                   list.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Error::System(static_cast<int>(GetLastError()), "start", "inherited handles");
    }
    return list;
  }
  AttributeList(AttributeList&& other) noexcept
      : storage_(std::move(other.storage_)),
        handles_(std::move(other.handles_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  AttributeList() = default;
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> handles_;
  bool initialized_ = false;
};

using platform::windows::Invalid;
using platform::windows::NarrowText;
using platform::windows::WidePath;

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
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
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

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

std::optional<std::string> FindOnPath(std::string_view) {
  // Nothing on Windows is started through a search: PowerShell has its fixed place.
  return std::nullopt;
}

Error RunProcess(const Context& ctx, const ProcessRequest& request, std::string* output) {
  const std::string& program = request.program;
  const std::vector<std::string>& args = request.args;
  const std::string_view input = request.input;
  const size_t max_output = request.capture == Capture::kNothing ? 0 : request.max_output;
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

  // What is not collected goes to the null device.
  Handle null_device(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE)
    return Error::System(static_cast<int>(GetLastError()), "open", "NUL");

  // The environment block: this process's own, with the request's variables replacing any
  // of the same name (names compared without regard to case, as Windows does).
  std::wstring environment_block;
  std::vector<std::wstring> names;  // each with its "="
  std::vector<std::wstring> extra;
  for (const auto& variable : request.environment) {
    const Result<std::wstring> name = WidePath(variable.first, "start", Invalid::kReplace);
    if (!name.ok()) return name.error();
    const Result<std::wstring> value = WidePath(variable.second, "start", Invalid::kReplace);
    if (!value.ok()) return value.error();
    names.push_back(*name + L"=");
    extra.push_back(*name + L"=" + *value);
  }
  if (!extra.empty()) {
    if (wchar_t* own = GetEnvironmentStringsW(); own != nullptr) {
      for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        bool replaced = false;
        for (const std::wstring& name : names) {
          if (text.size() >= name.size() && _wcsnicmp(text.data(), name.c_str(), name.size()) == 0)
            replaced = true;
        }
        if (!replaced) {
          environment_block += text;
          environment_block += L'\0';
        }
      }
      FreeEnvironmentStringsW(own);
    }
    for (const std::wstring& variable : extra) {
      environment_block += variable;
      environment_block += L'\0';
    }
    environment_block += L'\0';
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_child.get();
  startup.StartupInfo.hStdOutput =
      request.capture == Capture::kNothing ? null_device.get() : output_child.get();
  startup.StartupInfo.hStdError =
      request.capture == Capture::kCombined ? output_child.get() : null_device.get();
  // Inheritance is on for the three standard handles only: without the list, the child
  // would also inherit every other inheritable handle of this process, among them the
  // pipes of programs other threads are running at the same time (their readers would
  // then wait for this child too).
  std::vector<HANDLE> inherited{startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput};
  if (startup.StartupInfo.hStdError != startup.StartupInfo.hStdOutput) {
    inherited.push_back(startup.StartupInfo.hStdError);
  }
  Result<AttributeList> attributes = AttributeList::WithHandles(inherited);
  if (!attributes.ok()) return attributes.error();
  startup.lpAttributeList = attributes->get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(
          application->c_str(), line.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          environment_block.empty() ? nullptr : environment_block.data(), nullptr, &startup.StartupInfo,
          &info)) {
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
  null_device.Reset();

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

}  // namespace kesto::platform
