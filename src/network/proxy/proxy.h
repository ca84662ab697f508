#pragma once
// The filtering proxy: a forward HTTP proxy on a loopback address. It forwards plain HTTP
// requests written as absolute http URLs, tunnels everything else through CONNECT, and
// vets every destination before a byte goes upstream: one of four ports, a host name and
// resolved addresses that pass the network policy, and no address that is not globally
// reachable (IsPrivateDestination; only the test seams of seams.h lift that rule).
// Refusals are answered 403 and reported to on_block. Serving is in serve.h.
//
// Threads: SetPolicy, Resolve, Blocked and TryAdmit may be called from any thread at any
// time, also while Serve runs. The options are fixed at construction.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "network/policy/addr.h"
#include "network/policy/policy.h"

namespace kesto::network {

// The reasons vetting gives; on_block receives them, the client never does.
inline constexpr std::string_view kReasonHostPort = "host:port required";
inline constexpr std::string_view kReasonPort = "port not allowed";
inline constexpr std::string_view kReasonBlockedHost = "blocked domain or IP";
inline constexpr std::string_view kReasonLookup = "DNS resolution failed";
inline constexpr std::string_view kReasonAddress = "blocked destination address";

// The IPv4 address that an IPv6 address carries and hands on to: NAT64 with the
// well-known prefix (64:ff9b::/96) and IPv4-translated (::ffff:0:0:0/96) addresses in
// their last 32 bits, 6to4 (2002::/16) in bits 16 to 47, Teredo (2001::/32) the client's
// address in the last 32 bits inverted, IPv4-compatible ones (::/96 but :: and ::1) in
// their last 32 bits. An IPv4-mapped address is unmapped first. Empty for every other
// address.
Addr CarriedIPv4(const Addr& address);

// True for the destinations that are not globally reachable, which only the test seam
// lets through: the address unmapped, every block that the IANA special-purpose address
// registries (IPv4 and IPv6) mark not globally reachable, refused whole (private use,
// shared address space, loopback, link local, "this network", IETF protocol assignments,
// documentation, benchmarking, reserved, unique local, discard-only, the local-use NAT64
// prefix 64:ff9b:1::/48 and the rest), multicast, and the deprecated site-local fec0::/10.
// An address that carries an IPv4 address (CarriedIPv4) is judged by that address (for
// Teredo by its server's too), whatever its IPv6 range.
bool IsPrivateDestination(const Addr& address);

// Told of every refused destination: the host (empty when the target had none) and the
// reason. Called from the server's workers, possibly from several at once; the request
// waits until it returns.
using BlockCallback = std::function<void(std::string_view host, std::string_view reason)>;
// Resolves a host name (never an IP literal).
using LookupFunction = std::function<Result<std::vector<Addr>>(const Context& ctx, const std::string& host)>;
// Takes one line of text about a failure inside the server that no client is told of.
using LogFunction = std::function<void(std::string_view line)>;

struct ProxyLimits {
  std::chrono::nanoseconds lookup = std::chrono::seconds(5);
  std::chrono::nanoseconds connect = std::chrono::seconds(10);
  std::chrono::nanoseconds response_header = std::chrono::seconds(15);
  // A tunnel is closed this long after it opened, however busy it is.
  std::chrono::nanoseconds tunnel = std::chrono::minutes(10);
  // The floor under a forwarded body, in either direction: at least body_rate_bytes move
  // in every body_rate_window (counted from the last time they had), else the exchange
  // ends. 1 KiB in 10 s is below any link a browser still works over (a 2G link moves it
  // in a fraction of a second) and above every trickle that holds a slot for free: 128
  // slots held that way cost the holder 13 KB/s of real traffic.
  size_t body_rate_bytes = 1024;
  std::chrono::nanoseconds body_rate_window = std::chrono::seconds(10);
  // With every slot held, a new request takes the slot of the holder idle the longest (a
  // tunnel before a plain exchange) once that one has moved no byte for this long; a
  // holder that moved a byte more recently is working, and the request gets 503.
  std::chrono::nanoseconds reclaim_idle = std::chrono::seconds(1);
};

struct ProxySeams;  // seams.h: for tests and benchmarks only

// What the product chooses about a proxy.
struct ProxyOptions {
  // May be empty.
  BlockCallback on_block;
  ProxyLimits limits;
  // Empty: LookupHost.
  LookupFunction lookup;
  // Where the server reports what it cannot tell a client: an exception that ended one
  // of its coroutines. Called on the serving thread. Empty: standard error. An exception
  // it throws ends serving, and Serve returns it as an error.
  LogFunction log;
};

class Proxy {
 public:
  // Requests in progress at most; a tunnel counts as one request for its whole life.
  static constexpr size_t kMaxRequests = 128;

  // The answer of Resolve: on success the dial address ("addr:port", IPv6 in brackets)
  // and its parts; on failure error holds the reason and host what was vetted (empty when
  // the authority could not be split).
  struct Vetted {
    std::string host;
    std::string dial;
    Addr address;
    uint16_t port = 0;
    Error error;
  };

  // Holds one of the kMaxRequests places; gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class Proxy;
    explicit Slot(std::atomic<size_t>* count) : count_(count) {}
    std::atomic<size_t>* count_;
  };

  // REQUIRES: policy is not null.
  explicit Proxy(std::shared_ptr<const Policy> policy, ProxyOptions options = {});
  // The same with the test seams of seams.h, which the product never passes.
  Proxy(std::shared_ptr<const Policy> policy, ProxyOptions options, const ProxySeams& seams);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const ProxyOptions& options() const { return options_; }
  // What the limits of options() and of serving are measured on: SystemClock() unless the
  // test seams chose another.
  const Clock& clock() const { return clock_; }

  // Replaces the policy in force. Requests already past their checks keep their answers.
  // REQUIRES: policy is not null.
  void SetPolicy(std::shared_ptr<const Policy> policy);

  // A place for one request, without waiting; nullopt when all are taken.
  std::optional<Slot> TryAdmit();
  size_t InProgress() const { return in_progress_.load(std::memory_order_acquire); }

  // The policy test: the host's name, or, when address is valid, that address, is blocked.
  bool Blocked(std::string_view host, const Addr& address) const;

  // Vets an authority ("host:port") in this order, the first failing step deciding:
  //  1. split it (a bracketed IPv6 host loses its brackets): "host:port required" when
  //     that fails or the host is empty (the reported host is then empty);
  //  2. the port text must be exactly one of "80", "443", "8080", "8443": "port not
  //     allowed";
  //  3. a host holding "%", NUL, CR or LF, or blocked by name: "blocked domain or IP";
  //  4. resolve it under options().limits.lookup, on clock(), from ctx (an IP literal is
  //     its own answer): "DNS resolution failed" on any error or an empty answer;
  //  5. every address, unmapped, in the resolver's order: blocked, itself or the IPv4
  //     address it carries (CarriedIPv4), or (unless the seams allow it) a destination
  //     that is not globally reachable (IsPrivateDestination): "blocked destination
  //     address".
  // The dial address is the first resolved address (unmapped) and the port.
  Vetted Resolve(const Context& ctx, std::string_view authority) const;

  // Steps 1 to 3 of Resolve and the IP literal case of step 4, which never wait. Returns
  // the final answer, or nullopt with *host and *port set when the host needs a lookup;
  // then FinishResolve does the rest.
  std::optional<Vetted> ResolveWithoutLookup(std::string_view authority, std::string* host,
                                             std::string* port) const;
  Vetted FinishResolve(const Context& ctx, const std::string& host, const std::string& port) const;

 private:
  Vetted CheckAddresses(std::string host, std::string_view port, const std::vector<Addr>& addresses) const;

  const ProxyOptions options_;
  const bool allow_private_;  // ProxySeams::allow_private
  const Clock& clock_;        // ProxySeams::clock
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Policy> policy_;  // guarded by mu_
  std::atomic<size_t> in_progress_{0};
};

}  // namespace kesto::network
