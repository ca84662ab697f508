#pragma once
// The network policy: the block lists of a definitions record, compiled to
// answer "is this host name blocked" and "is this IP address blocked".
//
// A Policy is never changed after New returns it; any number of threads may read one at
// the same time. Whoever needs another list builds a new policy and swaps it in whole.
//
// Lookups are fast but give exactly the answers of the plain definitions:
//  - domains are a hash set of the names as listed; BlockedHost probes it once per label;
//  - networks are kept in list order (duplicates stay, for the native rules), and besides as one
//    sorted table of merged address intervals per family, which BlockedIP searches in
//    logarithmic time instead of walking every prefix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/records.h"
#include "network/policy/addr.h"

namespace kesto::network {

class Policy {
 public:
  // At most this many entries in blocked_domains, and on its own in blocked_networks.
  static constexpr size_t kMaxDomains = 100000;
  static constexpr size_t kMaxNetworks = 100000;

  // A policy that blocks nothing.
  Policy() = default;

  // Builds the policy of definitions.blocked_domains and definitions.blocked_networks, in
  // this order: the size check first ("network policy too large"), then each
  // domain in list order ("invalid blocked domain", "invalid domain label", "domain must
  // use ASCII/punycode"), then each network in list order (the CIDR parser's error, which
  // names the entry, or "IPv4-mapped prefixes must be /96 or more specific"). The first
  // failure is returned and no policy.
  static Result<Policy> New(const model::Definitions& definitions);

  // True when the host name, or the IP literal that it spells, is blocked: one trailing
  // dot is dropped, the rest lower-cased; an IP literal (a zone allowed) is answered by
  // BlockedIP alone; any other name is blocked when it or one of its suffixes at a label
  // boundary is a listed domain.
  bool BlockedHost(std::string_view host) const;

  // True when the address, unmapped, lies in one of the blocked networks of its own
  // family. An address with a zone (after unmapping) and the empty value match nothing.
  bool BlockedIP(const Addr& address) const;

  // The canonical prefixes in the order of blocked_networks, duplicates included: IPv4
  // prefixes given in IPv4-mapped form are held as IPv4, host bits are cleared.
  const std::vector<Prefix>& networks() const { return networks_; }

  // The number of distinct listed domains, and exact membership of one name.
  size_t domain_count() const { return domains_.size(); }
  bool HasDomain(std::string_view name) const { return domains_.Contains(name); }

 private:
  // An open-addressing hash set of names, stored back to back in one buffer.
  class DomainSet {
   public:
    void Reserve(size_t count, size_t bytes);
    void Insert(std::string_view name);
    bool Contains(std::string_view name) const;
    size_t size() const { return size_; }

   private:
    struct Slot {
      uint64_t hash = 0;
      uint32_t offset = 0;
      uint32_t length = 0;  // 0: empty slot (a listed name is never empty)
    };
    std::string arena_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  // A 128-bit key for the IPv6 table.
  struct U128 {
    uint64_t high = 0;
    uint64_t low = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
  };

  // Sorted, disjoint, non-adjacent closed intervals [starts[i], ends[i]].
  template <typename Key>
  struct IntervalTable {
    std::vector<Key> starts;
    std::vector<Key> ends;
    bool Contains(const Key& key) const;
  };

  DomainSet domains_;
  std::vector<Prefix> networks_;
  IntervalTable<uint32_t> v4_;
  IntervalTable<U128> v6_;

  void BuildTables();
};

}  // namespace kesto::network
