#include "network/proxy/proxy.h"

#include <array>
#include <cassert>
#include <charconv>
#include <mutex>

#include "base/hostport.h"
#include "network/policy/lookup.h"
#include "network/proxy/seams.h"

namespace kesto::network {
namespace {

constexpr std::array<std::string_view, 4> kPorts = {"80", "443", "8080", "8443"};

bool AllowedPort(std::string_view port) {
  for (const std::string_view allowed : kPorts) {
    if (port == allowed) return true;
  }
  return false;
}

bool InPrefix4(uint32_t address, uint32_t network, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

struct Range6 {
  uint64_t high;
  uint64_t low;
  int bits;
};

bool InPrefix6(uint64_t high, uint64_t low, const Range6& range) {
  if (range.bits <= 64) {
    const uint64_t mask = range.bits == 0 ? 0 : ~uint64_t{0} << (64 - range.bits);
    return (high & mask) == range.high;
  }
  const uint64_t mask = ~uint64_t{0} << (128 - range.bits);
  return high == range.high && (low & mask) == range.low;
}

struct Range4 {
  uint32_t network;
  int bits;
};

// The IPv4 destinations refused: every block of the IANA IPv4 Special-Purpose Address
// Registry whose "Globally Reachable" is False, and multicast. A block is refused whole:
// the anycast service addresses that the registry marks reachable inside 192.0.0.0/24
// (PCP, TURN) are refused with it, because the nearest instance of such a service is
// usually on the local network (PCP's is the home router), which is what this rule keeps
// the proxy from reaching.
constexpr Range4 kNotGlobal4[] = {
    {0x00000000, 8},   // 0.0.0.0/8 "this network", 0.0.0.0 among them
    {0x0A000000, 8},   // 10.0.0.0/8 private use
    {0x64400000, 10},  // 100.64.0.0/10 shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // 127.0.0.0/8 loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16 link local
    {0xAC100000, 12},  // 172.16.0.0/12 private use
    {0xC0000000, 24},  // 192.0.0.0/24 IETF protocol assignments
    {0xC0000200, 24},  // 192.0.2.0/24 documentation (TEST-NET-1)
    {0xC0A80000, 16},  // 192.168.0.0/16 private use
    {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
    {0xC6336400, 24},  // 198.51.100.0/24 documentation (TEST-NET-2)
    {0xCB007100, 24},  // 203.0.113.0/24 documentation (TEST-NET-3)
    {0xE0000000, 4},   // 224.0.0.0/4 multicast
    {0xF0000000, 4},   // 240.0.0.0/4 reserved, 255.255.255.255 (limited broadcast) included
};

// The IPv6 destinations refused, by the IANA IPv6 Special-Purpose Address Registry in the
// same way, with multicast and the deprecated site-local range (RFC 3879), which some
// stacks still route locally. The forms that carry an IPv4 address (CarriedIPv4) are
// judged by that address before this table is consulted; ::ffff:0:0/96 is unmapped
// before. 64:ff9b:1::/48, the local-use NAT64 prefix, is refused whole as the registry
// marks it: unlike the well-known prefix, where its IPv4 address sits depends on a
// prefix length that only the local network knows.
constexpr Range6 kNotGlobal6[] = {
    {0, 0, 128},                  // ::/128 unspecified
    {0, 1, 128},                  // ::1/128 loopback
    {0x0064FF9B00010000, 0, 48},  // 64:ff9b:1::/48 local-use IPv4/IPv6 translation
    {0x0100000000000000, 0, 64},  // 100::/64 discard-only
    {0x0100000000000001, 0, 64},  // 100:0:0:1::/64 dummy prefix
    {0x2001000000000000, 0, 23},  // 2001::/23 IETF protocol assignments (but below)
    {0x20010DB800000000, 0, 32},  // 2001:db8::/32 documentation
    {0x3FFF000000000000, 0, 20},  // 3fff::/20 documentation
    {0x5F00000000000000, 0, 16},  // 5f00::/16 segment routing SIDs
    {0xFC00000000000000, 0, 7},   // fc00::/7 unique local
    {0xFE80000000000000, 0, 10},  // fe80::/10 link-local unicast
    {0xFEC0000000000000, 0, 10},  // fec0::/10 site-local (deprecated)
    {0xFF00000000000000, 0, 8},   // ff00::/8 multicast
};

// The blocks inside 2001::/23 that the registry marks globally reachable, with their own
// prefixes (the anycast service addresses 2001:1::1 to ::3 stay refused, as in IPv4).
constexpr Range6 kGlobalIn2001[] = {
    {0x2001000300000000, 0, 32},  // 2001:3::/32 AMT
    {0x2001000401120000, 0, 48},  // 2001:4:112::/48 AS112-v6
    {0x2001002000000000, 0, 28},  // 2001:20::/28 ORCHIDv2
    {0x2001003000000000, 0, 28},  // 2001:30::/28 drone remote ID entity tags
};

bool NotGlobal4(uint32_t v) {
  for (const Range4& range : kNotGlobal4) {
    if (InPrefix4(v, range.network, range.bits)) return true;
  }
  return false;
}

bool NotGlobal6(uint64_t high, uint64_t low) {
  for (const Range6& range : kGlobalIn2001) {
    if (InPrefix6(high, low, range)) return false;
  }
  for (const Range6& range : kNotGlobal6) {
    if (InPrefix6(high, low, range)) return true;
  }
  return false;
}

// The IPv4 addresses that an IPv6 address hands on to: the destination, and for Teredo
// also the server it relies on. Both empty for an address that carries none.
struct Carried {
  Addr destination;
  Addr relay;
};

Carried CarriedBy(const Addr& address) {
  if (!address.is6()) return {};
  const uint64_t high = address.high64();
  const uint64_t low = address.low64();
  const auto last32 = static_cast<uint32_t>(low);
  // 64:ff9b::/96, the well-known NAT64 prefix (used only as a /96).
  if (high == 0x0064FF9B00000000 && (low >> 32) == 0) return {Addr::From4(last32), {}};
  // 2002::/16, 6to4: the relay's IPv4 address in bits 16 to 47.
  if ((high >> 48) == 0x2002) return {Addr::From4(static_cast<uint32_t>(high >> 16)), {}};
  // 2001::/32, Teredo: the server in bits 32 to 63, the client's public address in the
  // last 32 bits with every bit inverted.
  if ((high >> 32) == 0x20010000) {
    return {Addr::From4(~last32), Addr::From4(static_cast<uint32_t>(high))};
  }
  // ::ffff:0:0:0/96, IPv4-translated (SIIT).
  if (high == 0 && (low >> 32) == 0xFFFF0000) return {Addr::From4(last32), {}};
  // ::/96 but :: and ::1, IPv4-compatible (deprecated; some stacks still tunnel it).
  if (high == 0 && (low >> 32) == 0 && low > 1) return {Addr::From4(last32), {}};
  return {};
}

Proxy::Vetted Refuse(std::string host, std::string_view reason) {
  Proxy::Vetted out;
  out.host = std::move(host);
  out.error = Error::Message(std::string(reason));
  return out;
}

}  // namespace

Addr CarriedIPv4(const Addr& raw) { return CarriedBy(raw.Unmap()).destination; }

bool IsPrivateDestination(const Addr& raw) {
  const Addr address = raw.Unmap();
  if (address.is4()) return NotGlobal4(address.v4());
  if (!address.is6()) return false;
  // A translation form reaches the IPv4 host it names, so that host decides; its IPv6
  // range is a carrier only.
  if (const Carried carried = CarriedBy(address); carried.destination.valid()) {
    return NotGlobal4(carried.destination.v4()) || (carried.relay.valid() && NotGlobal4(carried.relay.v4()));
  }
  return NotGlobal6(address.high64(), address.low64());
}

namespace {

ProxyOptions WithDefaults(ProxyOptions options) {
  if (!options.lookup) options.lookup = LookupHost;
  return options;
}

}  // namespace

Proxy::Proxy(std::shared_ptr<const Policy> policy, ProxyOptions options)
    : Proxy(std::move(policy), std::move(options), ProxySeams()) {}

Proxy::Proxy(std::shared_ptr<const Policy> policy, ProxyOptions options, const ProxySeams& seams)
    : options_(WithDefaults(std::move(options))),
      allow_private_(seams.allow_private),
      clock_(seams.clock != nullptr ? *seams.clock : SystemClock()),
      policy_(std::move(policy)) {
  assert(policy_ != nullptr);
}

void Proxy::SetPolicy(std::shared_ptr<const Policy> policy) {
  assert(policy != nullptr);
  std::unique_lock lock(mu_);
  policy_.swap(policy);
  // The old policy is released here, after the lock, by policy's destructor.
  lock.unlock();
}

std::optional<Proxy::Slot> Proxy::TryAdmit() {
  size_t current = in_progress_.load(std::memory_order_acquire);
  while (current < kMaxRequests) {
    if (in_progress_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
      return Slot(&in_progress_);
    }
  }
  return std::nullopt;
}

bool Proxy::Blocked(std::string_view host, const Addr& address) const {
  std::shared_lock lock(mu_);
  return policy_->BlockedHost(host) || (address.valid() && policy_->BlockedIP(address));
}

std::optional<Proxy::Vetted> Proxy::ResolveWithoutLookup(std::string_view authority, std::string* host,
                                                         std::string* port) const {
  Result<HostPort> split = SplitHostPort(authority);
  if (!split.ok() || split->host.empty()) return Refuse("", kReasonHostPort);
  if (!AllowedPort(split->port)) return Refuse(std::move(split->host), kReasonPort);
  if (split->host.find_first_of(std::string_view("%\0\r\n", 4)) != std::string::npos ||
      Blocked(split->host, Addr())) {
    return Refuse(std::move(split->host), kReasonBlockedHost);
  }
  Addr literal;
  if (Addr::TryParse(split->host, &literal)) {
    return CheckAddresses(std::move(split->host), split->port, {literal});
  }
  *host = std::move(split->host);
  *port = std::move(split->port);
  return std::nullopt;
}

Proxy::Vetted Proxy::FinishResolve(const Context& ctx, const std::string& host,
                                   const std::string& port) const {
  auto [bounded, scope] = clock_.WithTimeout(ctx, options_.limits.lookup);
  Result<std::vector<Addr>> addresses = options_.lookup(bounded, host);
  if (!addresses.ok() || addresses->empty()) return Refuse(host, kReasonLookup);
  return CheckAddresses(host, port, *addresses);
}

Proxy::Vetted Proxy::Resolve(const Context& ctx, std::string_view authority) const {
  std::string host;
  std::string port;
  if (std::optional<Vetted> done = ResolveWithoutLookup(authority, &host, &port)) return std::move(*done);
  return FinishResolve(ctx, host, port);
}

Proxy::Vetted Proxy::CheckAddresses(std::string host, std::string_view port,
                                    const std::vector<Addr>& addresses) const {
  for (const Addr& raw : addresses) {
    const Addr address = raw.Unmap();
    // An address that carries an IPv4 address reaches that host through a translator or
    // a relay, so a blocked network is blocked in that form too.
    const Addr carried = CarriedIPv4(address);
    if (Blocked(host, address) || (carried.valid() && Blocked(host, carried)) ||
        (!allow_private_ && IsPrivateDestination(address))) {
      return Refuse(std::move(host), kReasonAddress);
    }
  }
  Vetted out;
  out.address = addresses.front().Unmap();
  std::from_chars(port.data(), port.data() + port.size(), out.port);
  out.dial = JoinHostPort(out.address.ToString(), port);
  out.host = std::move(host);
  return out;
}

}  // namespace kesto::network
