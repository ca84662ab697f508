// Feeds arbitrary lines to the network policy as blocked domains and as blocked networks
// (CIDR text), and arbitrary host names and addresses to its lookups. Besides not
// crashing, the policy must keep its promises:
//  - a refused entry never enters a policy: a list that holds it builds no policy at all,
//    and fails with the very error the entry gets on its own;
//  - the entries accepted one by one are accepted together;
//  - an accepted domain that is not an IP literal blocks itself, its subdomains, its
//    upper-case spelling and its spelling with a trailing dot;
//  - every lookup answers as the plain definitions do: a host is blocked when, lower-cased
//    and without one trailing dot, it is an IP literal inside a listed network (unmapped,
//    without a zone) or a name that is or ends at a label boundary in a listed domain;
//  - an address and a prefix survive being printed and parsed again, and masking a prefix
//    twice changes nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "model/records.h"
#include "network/policy/addr.h"
#include "network/policy/policy.h"

namespace {

using kesto::fuzz::Check;
using kesto::network::Addr;
using kesto::network::Policy;
using kesto::network::Prefix;

constexpr size_t kMaxEntries = 24;

kesto::Result<Policy> Build(std::vector<std::string> domains, std::vector<std::string> networks) {
  kesto::model::Definitions definitions;
  definitions.blocked_domains = std::move(domains);
  definitions.blocked_networks = std::move(networks);
  return Policy::New(definitions);
}

// The host name as the lookup reads it: one trailing dot dropped, ASCII letters, U+0130
// and the Kelvin sign lower-cased, everything else as it stands.
std::string Normalised(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (host.substr(i).starts_with("\xC4\xB0")) {
      out.push_back('i');
      i += 1;
    } else if (host.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ListedNetworkHolds(const std::vector<Prefix>& networks, const Addr& raw) {
  const Addr address = raw.Unmap();
  if (!address.zone().empty()) return false;
  return std::any_of(networks.begin(), networks.end(), [&](const Prefix& p) { return p.Contains(address); });
}

bool ListedDomainHolds(const std::vector<std::string>& domains, std::string_view name) {
  for (;;) {
    if (std::find(domains.begin(), domains.end(), name) != domains.end()) return true;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

bool Expected(const std::vector<std::string>& domains, const std::vector<Prefix>& networks,
              std::string_view host) {
  const std::string name = Normalised(host);
  if (Addr address; Addr::TryParse(name, &address)) return ListedNetworkHolds(networks, address);
  return ListedDomainHolds(domains, name);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// The addresses around a prefix: its first, its last, and those just outside.
void AddressesAround(const Prefix& p, std::vector<Addr>& out) {
  const Prefix masked = p.Masked();
  if (masked.addr.is4()) {
    const uint32_t start = masked.addr.v4();
    const uint32_t host =
        masked.bits >= 32 ? 0u : (masked.bits <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> masked.bits));
    const uint32_t end = start | host;
    for (const uint32_t v : {start, end, start - 1, end + 1}) out.push_back(Addr::From4(v));
    return;
  }
  const uint64_t high = masked.addr.high64();
  const uint64_t low = masked.addr.low64();
  uint64_t end_high = high;
  uint64_t end_low = low;
  if (masked.bits < 64) {
    end_high |= masked.bits == 0 ? ~uint64_t{0} : (~uint64_t{0} >> masked.bits);
    end_low = ~uint64_t{0};
  } else if (masked.bits < 128) {
    end_low |= masked.bits == 64 ? ~uint64_t{0} : (~uint64_t{0} >> (masked.bits - 64));
  }
  out.push_back(Addr::From128(high, low));
  out.push_back(Addr::From128(end_high, end_low));
  out.push_back(Addr::From128(low == 0 ? high - 1 : high, low - 1));
  out.push_back(Addr::From128(end_low == ~uint64_t{0} ? end_high + 1 : end_high, end_low + 1));
}

void CheckAddressText(std::string_view text) {
  Addr address;
  const bool parsed = Addr::TryParse(text, &address);
  const kesto::Result<Addr> result = Addr::Parse(text);
  Check(parsed == result.ok(), "TryParse and Parse agree");
  if (!parsed) return;
  Check(*result == address, "TryParse and Parse give the same address");
  const std::string printed = address.ToString();
  const kesto::Result<Addr> again = Addr::Parse(printed);
  Check(again.ok() && *again == address, "an address survives printing and parsing");
  Check(again->ToString() == printed, "printing is canonical");
}

void CheckPrefixText(const Prefix& prefix) {
  const kesto::Result<Prefix> again = Prefix::Parse(prefix.ToString());
  Check(again.ok() && *again == prefix, "a prefix survives printing and parsing");
  const Prefix masked = prefix.Masked();
  Check(masked.Masked() == masked, "masking twice changes nothing");
  Check(masked.Contains(prefix.addr), "a prefix holds its own address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0; start <= input.size() && entries.size() < kMaxEntries;) {
    const size_t end = std::min(input.find('\n', start), input.size());
    entries.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> domains;
  std::vector<std::string> networks;
  std::vector<Prefix> prefixes;                                       // canonical, as the policy keeps them
  std::vector<std::pair<std::string, std::string>> refused_domains;   // entry, error
  std::vector<std::pair<std::string, std::string>> refused_networks;  // entry, error
  for (const std::string& entry : entries) {
    CheckAddressText(entry);
    if (auto alone = Build({entry}, {}); alone.ok()) {
      domains.push_back(entry);
    } else {
      refused_domains.emplace_back(entry, alone.error().text());
    }
    if (auto alone = Build({}, {entry}); alone.ok()) {
      networks.push_back(entry);
      Check(alone->networks().size() == 1, "one accepted network is one prefix");
      prefixes.push_back(alone->networks().front());
      const kesto::Result<Prefix> parsed = Prefix::Parse(entry);
      Check(parsed.ok(), "an accepted network is a prefix");
      CheckPrefixText(*parsed);
    } else {
      refused_networks.emplace_back(entry, alone.error().text());
    }
  }

  kesto::Result<Policy> policy = Build(domains, networks);
  Check(policy.ok(), "entries accepted one by one are accepted together");
  Check(policy->networks() == prefixes, "the policy holds the accepted networks in list order");
  for (const auto& [entry, error] : refused_domains) {
    std::vector<std::string> with = domains;
    with.push_back(entry);
    const kesto::Result<Policy> refused = Build(with, networks);
    Check(!refused.ok(), "a refused domain never enters a policy");
    Check(refused.error().text() == error, "a refused domain fails the list with its own error");
  }
  for (const auto& [entry, error] : refused_networks) {
    std::vector<std::string> with = networks;
    with.push_back(entry);
    const kesto::Result<Policy> refused = Build(domains, with);
    Check(!refused.ok(), "a refused network never enters a policy");
    Check(refused.error().text() == error, "a refused network fails the list with its own error");
  }

  for (const std::string& domain : domains) {
    Check(policy->HasDomain(domain), "an accepted domain is listed");
    if (Addr ignored; Addr::TryParse(domain, &ignored)) continue;  // answered by the networks alone
    Check(policy->BlockedHost(domain), "an accepted domain blocks itself");
    Check(policy->BlockedHost(domain + "."), "an accepted domain blocks itself with a trailing dot");
    Check(policy->BlockedHost(Upper(domain)), "an accepted domain blocks its upper-case spelling");
    Check(policy->BlockedHost("sub." + domain), "an accepted domain blocks its subdomains");
  }

  // Every lookup against the plain definitions.
  std::vector<std::string> hosts;
  for (const std::string& entry : entries) {
    hosts.push_back(entry);
    hosts.push_back(entry + ".");
    hosts.push_back(Upper(entry));
    hosts.push_back("a." + entry);
    if (const size_t dot = entry.find('.'); dot != std::string::npos) hosts.push_back(entry.substr(dot + 1));
  }
  std::vector<Addr> addresses;
  for (const Prefix& p : prefixes) AddressesAround(p, addresses);
  for (const Addr& address : addresses) {
    hosts.push_back(address.ToString());
    Check(policy->BlockedIP(address) == ListedNetworkHolds(prefixes, address),
          "an address is blocked as listed");
    if (address.is4()) {
      // The same address in its IPv4-mapped form.
      const Addr mapped = Addr::From16(address.bytes16());
      Check(policy->BlockedIP(mapped) == policy->BlockedIP(address), "a mapped address is blocked as itself");
    }
  }
  for (const std::string& host : hosts) {
    Check(policy->BlockedHost(host) == Expected(domains, prefixes, host), "a host is blocked as listed");
  }
  return 0;
}
