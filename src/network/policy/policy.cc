// The block policy, with these readings of its rules:
//  - "Lower-case" is Unicode's simple per-code-point mapping. In New it decides "invalid
//    blocked domain" for non-ASCII upper- and title-case letters (lower_table.inc, made
//    by gen_lower_table.py from the Unicode 14.0 case data of Python 3.11); in BlockedHost
//    it also turns U+0130 into "i" and the Kelvin sign U+212A into "k".
//  - An entry made only of digits and dots (10.1.2.3) is a valid domain that a host
//    spelling that literal never matches; a longer name that ends in it (x.10.1.2.3) is
//    not an IP literal and is matched by the suffix walk, as step 4 of the host test says.
//  - The CIDR parser's error reads: invalid prefix "<entry>": <reason>.
#include "network/policy/policy.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "network/policy/utf8.h"

namespace kesto::network {
namespace {

constexpr size_t kMaxDomainBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

constexpr const char* kInvalidDomain = "invalid blocked domain";
constexpr const char* kInvalidLabel = "invalid domain label";
constexpr const char* kNotAscii = "domain must use ASCII/punycode";

// The tests of step 2 of New, in their order; nullptr when the entry passes.
const char* CheckDomain(std::string_view s) {
  // 1. Empty, or not its own lower-case form (an upper-case letter, ASCII or not, or
  //    bytes that are not valid UTF-8).
  if (s.empty()) return kInvalidDomain;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return kInvalidDomain;
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = utf8::SequenceLength(s, i, &rune);
    if (n == 0 || LowerCaseChanges(rune)) return kInvalidDomain;
    i += n;
  }
  // 2. Length.
  if (s.size() > kMaxDomainBytes) return kInvalidDomain;
  // 3. Labels: not empty, at most 63 bytes, no hyphen at either end.
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const size_t end = dot == std::string_view::npos ? s.size() : dot;
    if (end == start || end - start > kMaxLabelBytes || s[start] == '-' || s[end - 1] == '-') {
      return kInvalidLabel;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // 4. Characters.
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return kNotAscii;
  }
  return nullptr;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t HashName(std::string_view s) {
  constexpr uint64_t kMul = 0x9FB21C651E98DF25ULL;
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (s.size() * 0xFF51AFD7ED558CCDULL);
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ Load64(p)) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * kMul;
    h ^= h >> 29;
  }
  // Final avalanche (MurmurHash3's fmix64).
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

// Lower-cases a host name into out, which has room for in.size() bytes; returns the
// length written (never more than in.size()).
//
// Lower-casing here is per code point, with the simple Unicode mapping. Only the bytes
// that can change an answer are mapped: ASCII letters, and the two code points whose
// lower-case form is ASCII, U+0130 (to "i") and U+212A, the Kelvin sign (to "k"). Every
// other byte is copied: the lower-case form of any other non-ASCII code point (or of a
// byte that is not valid UTF-8) is non-ASCII too, so a candidate name that holds one is
// never a listed domain (listed domains are ASCII), and no IP literal holds one except in
// its zone, whose content does not matter (it only has to be non-empty). The dots, and so
// the label boundaries, stay where they were.
size_t LowerHost(std::string_view in, char* out) {
  size_t o = 0;
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out[o++] = static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
      ++i;
    } else if (c == 0xC4 && i + 1 < n && static_cast<unsigned char>(in[i + 1]) == 0xB0) {
      out[o++] = 'i';
      i += 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(in[i + 1]) == 0x84 &&
               static_cast<unsigned char>(in[i + 2]) == 0xAA) {
      out[o++] = 'k';
      i += 3;
    } else {
      out[o++] = static_cast<char>(c);
      ++i;
    }
  }
  return o;
}

// The index of the last key not above `key` in a sorted, non-empty array, or 0 when every
// key is above it (the caller checks the start again).
template <typename Key>
size_t LastNotAbove(const std::vector<Key>& keys, const Key& key) {
  const Key* base = keys.data();
  size_t n = keys.size();
  while (n > 1) {
    const size_t half = n / 2;
    base = (base[half] <= key) ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - keys.data());
}

// Sorts intervals by start and merges those that overlap or touch.
template <typename Key, typename Next>
void MergeIntervals(std::vector<std::pair<Key, Key>>& v, std::vector<Key>& starts, std::vector<Key>& ends,
                    Next next) {
  std::sort(v.begin(), v.end());
  starts.clear();
  ends.clear();
  for (const auto& [s, e] : v) {
    if (!ends.empty()) {
      Key& last = ends.back();
      bool joins = s <= last;
      if (!joins) {
        Key after = last;
        // Adjacent when the last end + 1 is this start (no overflow: s > last here).
        joins = next(after) && after == s;
      }
      if (joins) {
        if (last < e) last = e;
        continue;
      }
    }
    starts.push_back(s);
    ends.push_back(e);
  }
  starts.shrink_to_fit();
  ends.shrink_to_fit();
}

}  // namespace

// ----- DomainSet -----

void Policy::DomainSet::Reserve(size_t count, size_t bytes) {
  size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  arena_.reserve(bytes);
  size_ = 0;
}

void Policy::DomainSet::Insert(std::string_view name) {
  if (name.empty()) return;
  if (2 * (size_ + 1) > slots_.size()) {
    // Grow (only when Reserve was given too small a count).
    std::vector<Slot> old = std::move(slots_);
    size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.length == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].length != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  const uint64_t h = HashName(name);
  size_t i = h & mask_;
  for (;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.length == 0) break;
    if (s.hash == h && s.length == name.size() &&
        std::memcmp(arena_.data() + s.offset, name.data(), name.size()) == 0) {
      return;  // duplicates collapse
    }
  }
  slots_[i] = Slot{h, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size())};
  arena_.append(name);
  ++size_;
}

bool Policy::DomainSet::Contains(std::string_view name) const {
  if (size_ == 0 || name.empty()) return false;
  const uint64_t h = HashName(name);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.length == 0) return false;
    if (s.hash == h && s.length == name.size() &&
        std::memcmp(arena_.data() + s.offset, name.data(), name.size()) == 0) {
      return true;
    }
  }
}

// ----- IntervalTable -----

template <typename Key>
bool Policy::IntervalTable<Key>::Contains(const Key& key) const {
  if (starts.empty()) return false;
  const size_t i = LastNotAbove(starts, key);
  return starts[i] <= key && key <= ends[i];
}

// ----- Policy -----

Result<Policy> Policy::New(const model::Definitions& definitions) {
  const auto& domains = definitions.blocked_domains;
  const auto& networks = definitions.blocked_networks;
  // 1. Size, before anything else.
  if (domains.size() > kMaxDomains || networks.size() > kMaxNetworks) {
    return Error::Message("network policy too large");
  }

  Policy policy;
  // 2. Domains, in list order.
  size_t bytes = 0;
  for (const std::string& d : domains) bytes += std::min(d.size(), kMaxDomainBytes);
  policy.domains_.Reserve(domains.size(), bytes);
  for (const std::string& d : domains) {
    if (const char* err = CheckDomain(d)) return Error::Message(err);
    policy.domains_.Insert(d);
  }

  // 3. Networks, in list order.
  policy.networks_.reserve(networks.size());
  for (const std::string& text : networks) {
    Result<Prefix> parsed = Prefix::Parse(text);
    if (!parsed.ok()) return parsed.error();
    Prefix prefix = std::move(parsed).value();
    if (prefix.addr.is4in6()) {
      if (prefix.bits < 96) return Error::Message("IPv4-mapped prefixes must be /96 or more specific");
      prefix = Prefix{prefix.addr.Unmap(), prefix.bits - 96};
    }
    policy.networks_.push_back(prefix.Masked());
  }

  policy.BuildTables();
  return policy;
}

void Policy::BuildTables() {
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  std::vector<std::pair<U128, U128>> v6;
  for (const Prefix& p : networks_) {
    if (p.addr.is4()) {
      const uint32_t host = p.bits >= 32 ? 0u : (p.bits <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> p.bits));
      const uint32_t start = p.addr.v4();
      v4.emplace_back(start, start | host);
    } else {
      const U128 start{p.addr.high64(), p.addr.low64()};
      U128 end = start;
      if (p.bits < 64) {
        end.high |= p.bits == 0 ? ~uint64_t{0} : (~uint64_t{0} >> p.bits);
        end.low = ~uint64_t{0};
      } else if (p.bits < 128) {
        end.low |= p.bits == 64 ? ~uint64_t{0} : (~uint64_t{0} >> (p.bits - 64));
      }
      v6.emplace_back(start, end);
    }
  }
  MergeIntervals(v4, v4_.starts, v4_.ends, [](uint32_t& k) { return ++k != 0; });
  MergeIntervals(v6, v6_.starts, v6_.ends, [](U128& k) {
    if (++k.low == 0 && ++k.high == 0) return false;
    return true;
  });
}

bool Policy::BlockedIP(const Addr& address) const {
  if (address.is4in6()) {
    return v4_.Contains(address.v4());  // unmapped; the zone goes with the mapping
  }
  if (address.is4()) return v4_.Contains(address.v4());
  if (address.is6() && address.zone().empty()) return v6_.Contains(U128{address.high64(), address.low64()});
  return false;  // the empty value, or an IPv6 address with a zone
}

bool Policy::BlockedHost(std::string_view host) const {
  // 1. One trailing dot goes.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // 2. Lower-case.
  char small[256];
  std::string large;
  char* buffer = small;
  if (host.size() > sizeof small) {
    large.resize(host.size());
    buffer = large.data();
  }
  const std::string_view name(buffer, LowerHost(host, buffer));
  // 3. An IP literal is answered by the networks alone.
  if (Addr address; Addr::TryParse(name, &address)) return BlockedIP(address);
  // 4. The suffixes at label boundaries, longest first.
  if (domains_.size() == 0) return false;
  std::string_view candidate = name;
  for (;;) {
    if (candidate.size() <= kMaxDomainBytes && domains_.Contains(candidate)) return true;
    const size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) return false;
    candidate.remove_prefix(dot + 1);
  }
}

}  // namespace kesto::network
