// The Windows source: ReadDirectoryChangesW on each root, recursive, overlapped, all roots
// on one thread. Windows says that a name was added, modified or renamed to, never that
// its writer is done, so a file is handed to the scanner once it has seen no change for
// the settling time (Settler); a file written in many pieces is scanned once, complete.
// Programs are never held: that takes a file system filter driver, which this agent has not.
//
// Thread: the one watcher thread owns every handle and the settler; the destructor signals
// it through stop_ and joins it.

#include <windows.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "platform/windows/wide.h"
#include "realtime/internal/source.h"

namespace kesto::realtime {

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kBufferBytes = 64 * 1024;  // a network share refuses more
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  void Close() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE h_ = nullptr;
};

// One watched root: its directory handle, the request in flight and its buffer.
struct Root {
  std::string path;  // as given, without a trailing separator
  Handle dir;
  Handle event;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned
  bool pending = false;
};

class ChangesSource final : public Source {
 public:
  explicit ChangesSource(Core& core) : core_(core), settler_(core.options().settle) {}

  ~ChangesSource() override {
    if (stop_.valid()) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  Error Open() {
    stop_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_.valid()) return Error::System(static_cast<int>(GetLastError()), "CreateEvent", "");
    Error last;
    for (const std::string& given : core_.options().roots) {
      if (roots_.size() >= MAXIMUM_WAIT_OBJECTS - 1) {
        core_.Note(model::events::kRealtimeRootUnwatched,
                   given + ": at most " + std::to_string(MAXIMUM_WAIT_OBJECTS - 1) + " roots");
        continue;
      }
      Error err = OpenRoot(given);
      if (!err.ok()) {
        core_.Note(model::events::kRealtimeRootUnwatched, given + ": " + err.text());
        last = err;
      }
    }
    if (roots_.empty()) return last.ok() ? Error::Message("no root to watch") : last;
    core_.SetBlocking(false);
    thread_ = std::thread([this] { Loop(); });
    return Error();
  }

 private:
  Error OpenRoot(const std::string& given) {
    auto wide = platform::windows::WidePath(given, "CreateFileW");
    if (!wide.ok()) return wide.error();
    auto root = std::make_unique<Root>();
    root->path = given;
    while (root->path.size() > 1 && (root->path.back() == '\\' || root->path.back() == '/'))
      root->path.pop_back();
    root->dir = Handle(CreateFileW(
        wide->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!root->dir.valid()) return Error::System(static_cast<int>(GetLastError()), "CreateFileW", given);
    root->event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!root->event.valid()) return Error::System(static_cast<int>(GetLastError()), "CreateEvent", given);
    if (Error err = Request(*root); !err.ok()) return err;
    roots_.push_back(std::move(root));
    return Error();
  }

  static Error Request(Root& root) {
    ResetEvent(root.event.get());
    root.overlapped = OVERLAPPED{};
    root.overlapped.hEvent = root.event.get();
    if (!ReadDirectoryChangesW(root.dir.get(), root.buffer.data(), kBufferBytes, TRUE, kFilter, nullptr,
                               &root.overlapped, nullptr)) {
      return Error::System(static_cast<int>(GetLastError()), "ReadDirectoryChangesW", root.path);
    }
    root.pending = true;
    return Error();
  }

  void Loop() {
    std::vector<HANDLE> handles{stop_.get()};
    for (auto& root : roots_) handles.push_back(root->event.get());
    for (;;) {
      DWORD timeout = INFINITE;
      if (auto due = settler_.NextDue()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        timeout = static_cast<DWORD>(std::max<int64_t>(left, 0));
      }
      const DWORD which =
          WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
      if (which == WAIT_OBJECT_0) break;
      if (which > WAIT_OBJECT_0 && which < WAIT_OBJECT_0 + handles.size())
        Collect(*roots_[which - WAIT_OBJECT_0 - 1]);
      for (std::string& path : settler_.Settled(Clock::now())) core_.Written(std::move(path));
    }
    for (auto& root : roots_) {
      if (!root->pending) continue;
      CancelIoEx(root->dir.get(), &root->overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(root->dir.get(), &root->overlapped, &ignored, TRUE);
    }
  }

  void Collect(Root& root) {
    DWORD bytes = 0;
    root.pending = false;
    const BOOL ok = GetOverlappedResult(root.dir.get(), &root.overlapped, &bytes, FALSE);
    if (!ok || bytes == 0) {
      // The buffer overflowed (bytes 0): changes were lost and are counted as such.
      if (ok || GetLastError() == ERROR_NOTIFY_ENUM_DIR) core_.LostEvents();
    } else {
      const auto* base = reinterpret_cast<const char*>(root.buffer.data());
      for (DWORD offset = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
            info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
          auto name = platform::windows::NarrowText(
              std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)),
              "ReadDirectoryChangesW", platform::windows::Invalid::kReplace);
          if (name.ok()) {
            std::string path = root.path + '\\' + *name;
            if (core_.Watched(path)) settler_.Changed(path, Clock::now());
          }
        }
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
    if (Error err = Request(root); !err.ok()) core_.Note(model::events::kRealtimeRootUnwatched, err.text());
  }

  Core& core_;
  Settler settler_;  // the watcher thread's alone
  Handle stop_;
  std::vector<std::unique_ptr<Root>> roots_;  // the watcher thread's once it runs
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Source>> StartSource(Core& core) {
  auto source = std::make_unique<ChangesSource>(core);
  if (Error err = source->Open(); !err.ok()) return err;
  core.Note(model::events::kRealtimeLimited,
            "programs are not held before they run on Windows (that takes a file system driver); "
            "written files are scanned once they settle");
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace kesto::realtime
