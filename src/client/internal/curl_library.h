#pragma once
// libcurl, loaded when the first exchange needs it rather than when the program starts:
// its chain of dependencies (TLS, HTTP/2, IDN, Kerberos, LDAP and more, some forty shared
// libraries) would otherwise be mapped on every start of every command, which costs a scan
// or a status more than its own work.

#include <curl/curl.h>

#include <memory>

#include "base/result.h"
#include "platform/shared_library.h"

namespace kesto::client {

// The entry points the HTTP client uses. Valid while the object lives; made by Load only.
class CurlLibrary {
 public:
  // Loads the library and initialises it (curl_global_init). Fails with the loader's
  // error, or with "cannot initialise the HTTP library".
  static Result<std::unique_ptr<CurlLibrary>> Load();
  ~CurlLibrary();  // curl_global_cleanup; every handle must be gone by then
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;

 private:
  explicit CurlLibrary(platform::SharedLibrary library) : library_(std::move(library)) {}

  platform::SharedLibrary library_;
  decltype(&curl_global_cleanup) global_cleanup_ = nullptr;  // set once initialised
};

}  // namespace kesto::client
