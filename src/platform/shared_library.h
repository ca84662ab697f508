#pragma once
// A shared library loaded at run time, for what only some commands need: loading libcurl's
// and libsystemd's dependency chains at every start costs a short command (a scan, a
// status) more than its own work, since each mapped library is paid for on every exec.
// posix/shared_library.cc (dlopen) and windows/shared_library.cc (LoadLibraryW) implement it.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::platform {

class SharedLibrary {
 public:
  // Loads the library by its file name, looked up where the system's loader looks for the
  // libraries a program is linked with (on Linux, a soname such as "libcurl.so.4"), with
  // every symbol bound at once. Fails with "load <name>: <the loader's words>".
  static Result<SharedLibrary> Open(std::string_view name);

  SharedLibrary(SharedLibrary&&) noexcept;
  SharedLibrary& operator=(SharedLibrary&&) noexcept;
  ~SharedLibrary();  // unloads it; no pointer taken from it may be used afterwards

  // The address of the exported symbol, or "load <library>: no symbol <symbol>".
  Result<void*> Symbol(std::string_view symbol) const;

  // The symbol as a pointer of type T (a function pointer type).
  template <typename T>
  Result<T> Function(std::string_view symbol) const {
    auto address = Symbol(symbol);
    if (!address.ok()) return address.error();
    return reinterpret_cast<T>(*address);
  }

 private:
  struct Handle;
  explicit SharedLibrary(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace kesto::platform
