/*
 * Resolves a host name to its distinct addresses with the system's blocking getaddrinfo, without
 * keeping the caller past the end of its context. Each lookup runs on a detached thread that
 * stores its answer in shared state, while the caller waits on a condition variable. If the
 * context ends first, the caller returns the context's error and the thread runs on until
 * getaddrinfo returns.
 */
#include "network/proxy/internal/lookup.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace kesto::network {
namespace {

// What the resolving thread hands back; shared, because the waiter may have left.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<Addr>> answer = Error::Message("lookup did not finish");
};

Result<std::vector<Addr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the list could repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return Error::Message("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<Addr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Addr addr;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &sin.sin_addr, 4);
      addr = Addr::From4(bytes);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
      // A scope (link-local answers) is kept as a zone so that nothing treats the address
      // as global; such addresses are refused anyway.
      addr = Addr::From16(bytes, sin6.sin6_scope_id != 0 ? std::to_string(sin6.sin6_scope_id) : std::string());
    } else {
      continue;
    }
    // Keeps the resolver's order, which matters because Proxy::CheckAddresses dials the first
    // address.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::vector<Addr>> LookupHost(const Context& ctx, const std::string& host) {
  if (Error done = ctx.Err(); !done.ok()) return done;
  auto pending = std::make_shared<Pending>();
  try {
    // Captures copies: the thread may outlive this call and the caller's host string.
    std::thread([pending, host] {
      Result<std::vector<Addr>> answer = SystemLookup(host);
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::Message(std::string("lookup ") + host + ": cannot start a thread: " + e.what());
  }

  // Wake up when the context ends as well as when the answer arrives.
  DoneSubscription wake = ctx.OnDone([pending] {
    // Without the lock, this notification could fall between the waiter's test of its condition
    // and its sleep, and be lost.
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->done || ctx.Done(); });
  // An answer that is already in wins, even if the context has ended too.
  if (!pending->done) return ctx.Err();
  return std::move(pending->answer);
}

}  // namespace kesto::network
