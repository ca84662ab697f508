/*
 * Binds libcurl at run time, so the program takes its functions from the shared library instead of
 * linking against them. Load opens the library, fills a new CurlLibrary's function pointers
 * through Resolve, and then runs libcurl's global initialisation. The object is handed out only
 * when all of that succeeded, and its destructor undoes the initialisation.
 */
#include "client/internal/curl_library.h"

#include <string_view>

namespace kesto::client {
namespace {

// The soname of libcurl 4, the ABI every libcurl 7 and 8 keeps.
constexpr std::string_view kLibraryName = "libcurl.so.4";

// T is deduced from the destination pointer, so each symbol gets the type libcurl's header
// declares for it; on failure the destination is left untouched.
template <typename T>
Error Resolve(const platform::SharedLibrary& library, std::string_view symbol, T& into) {
  auto function = library.Function<T>(symbol);
  if (!function.ok()) return function.error();
  into = *function;
  return Error();
}

}  // namespace

Result<std::unique_ptr<CurlLibrary>> CurlLibrary::Load() {
  auto library = platform::SharedLibrary::Open(kLibraryName);
  if (!library.ok()) return library.error();
  std::unique_ptr<CurlLibrary> curl(new CurlLibrary(std::move(*library)));
  const platform::SharedLibrary& l = curl->library_;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  for (Error err :
       {Resolve(l, "curl_global_init", global_init), Resolve(l, "curl_global_cleanup", global_cleanup),
        Resolve(l, "curl_easy_init", curl->easy_init), Resolve(l, "curl_easy_cleanup", curl->easy_cleanup),
        Resolve(l, "curl_easy_setopt", curl->easy_setopt),
        Resolve(l, "curl_easy_getinfo", curl->easy_getinfo),
        Resolve(l, "curl_easy_strerror", curl->easy_strerror),
        Resolve(l, "curl_slist_append", curl->slist_append),
        Resolve(l, "curl_slist_free_all", curl->slist_free_all),
        Resolve(l, "curl_multi_init", curl->multi_init),
        Resolve(l, "curl_multi_cleanup", curl->multi_cleanup),
        Resolve(l, "curl_multi_add_handle", curl->multi_add_handle),
        Resolve(l, "curl_multi_remove_handle", curl->multi_remove_handle),
        Resolve(l, "curl_multi_perform", curl->multi_perform),
        Resolve(l, "curl_multi_info_read", curl->multi_info_read),
        Resolve(l, "curl_multi_poll", curl->multi_poll), Resolve(l, "curl_multi_wakeup", curl->multi_wakeup),
        Resolve(l, "curl_multi_strerror", curl->multi_strerror)}) {
    // The braced list has run every lookup before the loop starts, so the error returned is the
    // first in list order.
    if (!err.ok()) return err;
  }
  // Counted by libcurl itself and thread-safe in the versions this loads, so every loaded
  // copy holds one reference for its lifetime.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Error::Message("cannot initialise the HTTP library");
  // Stored only after initialisation succeeded, so dropping a half-built object on an earlier
  // return never calls the cleanup.
  curl->global_cleanup_ = global_cleanup;
  return curl;
}

// The body runs before the members are destroyed, so library_ still exists during the call.
CurlLibrary::~CurlLibrary() {
  if (global_cleanup_ != nullptr) global_cleanup_();
}

}  // namespace kesto::client
