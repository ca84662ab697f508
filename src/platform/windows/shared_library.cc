/*
 * Loads a system library and looks up its symbols. Open stores the name and module in a Handle,
 * and Symbol reads both. Moving a SharedLibrary hands the Handle on, so its reference to the
 * module is released once. An address from Symbol must not be used after that release may have
 * unloaded the module.
 */
#include "platform/shared_library.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

namespace kesto::platform {

struct SharedLibrary::Handle {
  std::string name;
  HMODULE library = nullptr;
  ~Handle() {
    // The module is still null when a load has failed.
    if (library != nullptr) FreeLibrary(library);
  }
};

SharedLibrary::SharedLibrary(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, after Handle is complete, because destroying one through unique_ptr needs its
// full definition.
SharedLibrary::SharedLibrary(SharedLibrary&&) noexcept = default;
SharedLibrary& SharedLibrary::operator=(SharedLibrary&&) noexcept = default;
SharedLibrary::~SharedLibrary() = default;

Result<SharedLibrary> SharedLibrary::Open(std::string_view name) {
  auto wide = windows::WidePath(name, "load");
  if (!wide.ok()) return wide.error();
  auto handle = std::make_unique<Handle>();
  handle->name = std::string(name);
  // Only the system directory: the application's own folder and the current directory
  // are not places a library of the system is taken from.
  handle->library = LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle->library == nullptr)
    return Error::System(static_cast<int>(GetLastError()), "load", handle->name);
  return SharedLibrary(std::move(handle));
}

Result<void*> SharedLibrary::Symbol(std::string_view symbol) const {
  // GetProcAddress reads up to a terminator, which a string_view does not promise.
  const std::string wanted(symbol);
  FARPROC address = GetProcAddress(handle_->library, wanted.c_str());
  if (address == nullptr) return Error::Message("load " + handle_->name + ": no symbol " + wanted);
  return reinterpret_cast<void*>(address);
}

}  // namespace kesto::platform
