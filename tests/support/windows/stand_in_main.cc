// The Windows stand-in for an outside program: records its arguments and its environment
// (each entry followed by a zero byte, in UTF-8) and its standard input beside itself, then writes the reply
// the test left there (<path>.out, <path>.err) and exits with the status in <path>.exit. When <path>.wait
// names a file, it first waits (up to a minute) for that file to exist, so a test can hold it running.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Narrow(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

bool WriteAll(HANDLE handle, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    DWORD n = 0;
    if (!WriteFile(handle, data.data() + written, static_cast<DWORD>(data.size() - written), &n, nullptr))
      return false;
    written += n;
  }
  return true;
}

std::string ReadAll(HANDLE handle) {
  std::string data;
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

bool Store(const std::wstring& path, const std::string& data) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(file, data);
  CloseHandle(file);
  return ok;
}

std::string Load(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string data = ReadAll(file);
  CloseHandle(file);
  return data;
}

}  // namespace

int wmain() {
  wchar_t own[32768];
  const DWORD length = GetModuleFileNameW(nullptr, own, sizeof own / sizeof own[0]);
  if (length == 0 || length >= sizeof own / sizeof own[0]) return 100;
  const std::wstring self(own, length);

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 101;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += Narrow(argv[i], static_cast<int>(wcslen(argv[i])));
    args += '\0';
  }
  LocalFree(argv);
  if (!Store(self + L".args", args)) return 102;
  std::string environment;
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      environment += Narrow(entry, static_cast<int>(wcslen(entry)));
      environment += '\0';
    }
    FreeEnvironmentStringsW(block);
  }
  if (!Store(self + L".env", environment)) return 104;
  if (!Store(self + L".stdin", ReadAll(GetStdHandle(STD_INPUT_HANDLE)))) return 103;

  if (const std::string wait = Load(self + L".wait"); !wait.empty()) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, wait.data(), static_cast<int>(wait.size()), nullptr, 0);
    std::wstring release(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, wait.data(), static_cast<int>(wait.size()), release.data(), n);
    for (int i = 0; i < 3000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
      Sleep(20);
  }
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), Load(self + L".out"));
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), Load(self + L".err"));
  const std::string code = Load(self + L".exit");
  return code.empty() ? 0 : std::stoi(code);
}
