/*
 * Wraps dlopen, dlsym and dlclose in an owner that can be moved but not copied. Open fills a
 * Handle and passes it to the SharedLibrary, Symbol looks names up through it, and destroying the
 * Handle unloads the library.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace kesto::platform {

struct SharedLibrary::Handle {
  std::string name;
  void* library = nullptr;
  // The pointer is still null when dlopen failed, since Open's early return destroys the Handle
  // too.
  ~Handle() {
    if (library != nullptr) dlclose(library);
  }
};

SharedLibrary::SharedLibrary(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// These are defaulted here because unique_ptr can delete a Handle only where its full type is
// known. A moved-from object has no Handle, so Symbol must not be called on it.
SharedLibrary::SharedLibrary(SharedLibrary&&) noexcept = default;
SharedLibrary& SharedLibrary::operator=(SharedLibrary&&) noexcept = default;
SharedLibrary::~SharedLibrary() = default;

Result<SharedLibrary> SharedLibrary::Open(std::string_view name) {
  auto handle = std::make_unique<Handle>();
  handle->name = std::string(name);
  // RTLD_LOCAL: the library's symbols stay out of the global scope, so nothing loaded
  // later binds to them by accident.
  handle->library = dlopen(handle->name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle->library == nullptr) {
    // Reading the message also clears it, so it is fetched once and kept.
    const char* why = dlerror();
    return Error::Message("load " + handle->name + ": " + (why != nullptr ? why : "unknown error"),
                          ErrorKind::kNotFound);
  }
  return SharedLibrary(std::move(handle));
}

Result<void*> SharedLibrary::Symbol(std::string_view symbol) const {
  const std::string wanted(symbol);
  dlerror();
  void* address = dlsym(handle_->library, wanted.c_str());
  // A symbol that exists with a null address is reported as missing too.
  if (address == nullptr) return Error::Message("load " + handle_->name + ": no symbol " + wanted);
  return address;
}

}  // namespace kesto::platform
