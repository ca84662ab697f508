#include "network/proxy/proxy.h"

#include <array>
#include <cassert>
#include <charconv>
#include <mutex>

#include "base/hostport.h"
#include "network/policy/lookup.h"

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

Proxy::Vetted Refuse(std::string host, std::string_view reason) {
  Proxy::Vetted out;
  out.host = std::move(host);
  out.error = Error::Message(std::string(reason));
  return out;
}

}  // namespace

Addr CarriedIPv4(const Addr& raw) {
  const Addr address = raw.Unmap();
  if (!address.is6()) return Addr();
  const uint64_t high = address.high64();
  const uint64_t low = address.low64();
  const auto last32 = static_cast<uint32_t>(low);
  if (high == 0x0064FF9B00000000 && (low >> 32) == 0) return Addr::From4(last32);     // 64:ff9b::/96
  if ((high >> 48) == 0x2002) return Addr::From4(static_cast<uint32_t>(high >> 16));  // 2002::/16
  if (high == 0 && (low >> 32) == 0xFFFF0000) return Addr::From4(last32);             // ::ffff:0:0:0/96
  if (high == 0 && (low >> 32) == 0 && low > 1) return Addr::From4(last32);           // ::/96 but :: and ::1
  return Addr();
}

bool IsPrivateDestination(const Addr& raw) {
  const Addr address = raw.Unmap();
  if (const Addr carried = CarriedIPv4(address); carried.valid()) return IsPrivateDestination(carried);
  if (address.is4()) {
    const uint32_t v = address.v4();
    return InPrefix4(v, 0x0A000000, 8) ||   // 10.0.0.0/8
           InPrefix4(v, 0xAC100000, 12) ||  // 172.16.0.0/12
           InPrefix4(v, 0xC0A80000, 16) ||  // 192.168.0.0/16
           InPrefix4(v, 0x7F000000, 8) ||   // 127.0.0.0/8
           InPrefix4(v, 0xA9FE0000, 16) ||  // 169.254.0.0/16
           InPrefix4(v, 0xE0000000, 4) ||   // 224.0.0.0/4
           // No host is ever reached there: "this network" (0.0.0.0 among them), the
           // reserved range and the limited broadcast address above it.
           InPrefix4(v, 0x00000000, 8) ||  // 0.0.0.0/8
           InPrefix4(v, 0xF0000000, 4);    // 240.0.0.0/4, 255.255.255.255 included
  }
  if (address.is6()) {
    const uint64_t high = address.high64();
    const uint64_t low = address.low64();
    const auto first16 = static_cast<uint16_t>(high >> 48);
    return (first16 & 0xFE00) == 0xFC00 ||  // fc00::/7
           (high == 0 && low == 1) ||       // ::1
           (first16 & 0xFFC0) == 0xFE80 ||  // fe80::/10
           (first16 & 0xFF00) == 0xFF00 ||  // ff00::/8
           (high == 0 && low == 0);         // ::
  }
  return false;
}

namespace {

ProxyOptions WithDefaults(ProxyOptions options) {
  if (!options.lookup) options.lookup = LookupHost;
  return options;
}

}  // namespace

Proxy::Proxy(std::shared_ptr<const Policy> policy, ProxyOptions options)
    : options_(WithDefaults(std::move(options))), policy_(std::move(policy)) {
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
  auto [bounded, scope] = ctx.WithTimeout(options_.limits.lookup);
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
        (!options_.allow_private && IsPrivateDestination(address))) {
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
