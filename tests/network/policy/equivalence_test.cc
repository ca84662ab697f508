// The fast lookups of Policy against the plain definitions written out directly:
// BlockedIP against a linear walk over the networks, BlockedHost against a plain suffix
// walk over a std::set, on random lists and queries of both families.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "network/policy/policy.h"
#include "network/policy/utf8.h"

namespace kesto::network {
namespace {

// ----- the linear definitions -----

bool LinearBlockedIP(const std::vector<Prefix>& networks, const Addr& address) {
  const Addr a = address.Unmap();
  if (!a.valid()) return false;
  for (const Prefix& p : networks) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// Lower-casing as the policy means it, code point by code point: invalid bytes become
// U+FFFD, ASCII letters and the two code points whose simple lower-case form is ASCII
// (U+0130 -> i, U+212A -> k) are mapped, every other code point is written back unchanged
// (its real lower-case form is non-ASCII whenever it is, which is all that can matter).
std::string ReferenceLower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = utf8::SequenceLength(s, i, &rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (rune == 0x130) {
      out.push_back('i');
      i += n;
    } else if (rune == 0x212A) {
      out.push_back('k');
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ReferenceBlockedHost(const std::set<std::string>& domains, const std::vector<Prefix>& networks,
                          std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = ReferenceLower(host);
  if (Addr a; Addr::TryParse(host, &a)) return LinearBlockedIP(networks, a);
  std::string candidate = host;
  for (;;) {
    if (domains.count(candidate) != 0) return true;
    const size_t dot = candidate.find('.');
    if (dot == std::string::npos) return false;
    candidate = candidate.substr(dot + 1);
  }
}

// ----- random material -----

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t U64() { return rng_(); }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(0, 99) < percent; }

  // A few base addresses per family, so that random prefixes nest, overlap and touch.
  void NewBases() {
    bases4_.clear();
    bases6_.clear();
    for (int i = 0; i < 6; ++i) {
      bases4_.push_back(static_cast<uint32_t>(U64()));
      bases6_.push_back({U64(), U64()});
    }
    bases4_.push_back(0);
    bases4_.push_back(0xFFFFFFFFu);
    bases6_.push_back({0, 0});
    bases6_.push_back({~uint64_t{0}, ~uint64_t{0}});
    bases6_.push_back({0, 0x0000FFFF00000000ULL | (U64() & 0xFFFFFFFFULL)});  // IPv4-mapped region
  }

  uint32_t Near4() {
    uint32_t v = bases4_[static_cast<size_t>(Int(0, static_cast<int>(bases4_.size()) - 1))];
    const int which = Int(0, 3);
    if (which == 0) return v;
    if (which == 1) return v ^ (1u << Int(0, 31));
    if (which == 2) return v ^ static_cast<uint32_t>(U64() & ((1ull << Int(0, 32)) - 1));
    return static_cast<uint32_t>(U64());
  }

  std::pair<uint64_t, uint64_t> Near6() {
    auto [h, l] = bases6_[static_cast<size_t>(Int(0, static_cast<int>(bases6_.size()) - 1))];
    const int which = Int(0, 3);
    if (which == 1) {
      const int bit = Int(0, 127);
      if (bit < 64) {
        h ^= uint64_t{1} << bit;
      } else {
        l ^= uint64_t{1} << (bit - 64);
      }
    } else if (which == 2) {
      const int bits = Int(0, 128);
      if (bits >= 64) {
        l = U64();
        if (bits > 64) h ^= U64() & ((bits - 64 == 64) ? ~uint64_t{0} : ((uint64_t{1} << (bits - 64)) - 1));
      } else {
        l ^= U64() & ((uint64_t{1} << bits) - 1);
      }
    } else if (which == 3) {
      h = U64();
      l = U64();
    }
    return {h, l};
  }

  // A prefix as text, and the canonical prefix that New must hold for it.
  std::pair<std::string, Prefix> RandomNetwork() {
    const int kind = Int(0, 9);
    if (kind < 5) {
      const Addr a = Addr::From4(Near4());
      const int bits = Int(0, 32);
      return {a.ToString() + "/" + std::to_string(bits), Prefix{a, bits}.Masked()};
    }
    if (kind < 7) {  // IPv4-mapped, written either way
      const uint32_t v = Near4();
      const int bits = Int(0, 32);
      const Addr mapped = Addr::From128(0, 0x0000FFFF00000000ULL | v);
      std::string text = mapped.ToString();
      if (Chance(50)) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "::ffff:%x:%x", v >> 16, v & 0xFFFF);
        text = hex;
      }
      return {text + "/" + std::to_string(96 + bits), Prefix{Addr::From4(v), bits}.Masked()};
    }
    const auto [h, l] = Near6();
    const Addr a = Addr::From128(h, l);
    int bits = Int(0, 128);
    if (a.is4in6() && bits < 96) bits = 96 + Int(0, 32);  // a short mapped prefix is an error
    const Prefix held = a.is4in6() ? Prefix{a.Unmap(), bits - 96}.Masked() : Prefix{a, bits}.Masked();
    return {a.ToString() + "/" + std::to_string(bits), held};
  }

  Addr RandomAddress(const std::vector<Prefix>& networks) {
    const int kind = Int(0, 9);
    Addr a;
    if (kind < 4 && !networks.empty()) {
      // At or just beside a prefix's edges.
      const Prefix& p = networks[static_cast<size_t>(Int(0, static_cast<int>(networks.size()) - 1))];
      if (p.addr.is4()) {
        const uint32_t start = p.addr.v4();
        const uint32_t end = start | (p.bits >= 32 ? 0u : (0xFFFFFFFFu >> p.bits));
        const uint32_t picks[] = {start, end, start - 1, end + 1, start + static_cast<uint32_t>(U64() % 3)};
        a = Addr::From4(picks[Int(0, 4)]);
      } else {
        uint64_t h = p.addr.high64();
        uint64_t l = p.addr.low64();
        const int edge = Int(0, 3);
        if (edge == 1 || edge == 3) {  // the end
          if (p.bits < 64) {
            h |= p.bits == 0 ? ~uint64_t{0} : (~uint64_t{0} >> p.bits);
            l = ~uint64_t{0};
          } else if (p.bits < 128) {
            l |= p.bits == 64 ? ~uint64_t{0} : (~uint64_t{0} >> (p.bits - 64));
          }
        }
        if (edge == 2) {  // one below the start
          if (l-- == 0) --h;
        } else if (edge == 3) {  // one above the end
          if (++l == 0) ++h;
        }
        a = Addr::From128(h, l);
      }
    } else if (kind < 6) {
      a = Addr::From4(Near4());
    } else {
      const auto [h, l] = Near6();
      a = Addr::From128(h, l);
    }
    // Sometimes present an IPv4 address in mapped form, and sometimes add a zone.
    if (a.is4() && Chance(30)) a = Addr::From128(0, 0x0000FFFF00000000ULL | a.v4());
    if (a.is6() && Chance(10)) a = Addr::From16(a.bytes16(), "eth" + std::to_string(Int(0, 3)));
    if (Chance(1)) a = Addr();
    return a;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<uint32_t> bases4_;
  std::vector<std::pair<uint64_t, uint64_t>> bases6_;
};

TEST(PolicyEquivalence, BlockedIPMatchesTheLinearDefinition) {
  Gen gen(20250601);
  int blocked = 0;
  int total = 0;
  for (int round = 0; round < 400; ++round) {
    gen.NewBases();
    const int count = round % 4 == 0 ? gen.Int(0, 3) : round % 4 == 1 ? gen.Int(1, 30) : gen.Int(30, 600);
    model::Definitions d;
    std::vector<Prefix> expected;
    for (int i = 0; i < count; ++i) {
      auto [text, held] = gen.RandomNetwork();
      d.blocked_networks.push_back(text);
      expected.push_back(held);
      if (gen.Chance(5)) {  // duplicates stay
        d.blocked_networks.push_back(text);
        expected.push_back(held);
      }
    }
    Result<Policy> p = Policy::New(d);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_EQ(p->networks(), expected) << "round " << round;
    for (int q = 0; q < 500; ++q) {
      const Addr a = gen.RandomAddress(expected);
      const bool want = LinearBlockedIP(expected, a);
      ASSERT_EQ(p->BlockedIP(a), want) << "round " << round << " address " << a.ToString();
      blocked += want ? 1 : 0;
      ++total;
    }
  }
  // The material exercised both answers well.
  EXPECT_GT(blocked, total / 10);
  EXPECT_LT(blocked, total * 9 / 10);
}

TEST(PolicyEquivalence, BlockedHostMatchesTheDirectDefinition) {
  Gen gen(77);
  const std::vector<std::string> labels = {"k", "i", "ki", "kiwi", "a-b", "com", "net", "x1", "0", "10", "1"};
  auto random_name = [&](int max_labels) {
    std::string name;
    const int n = gen.Int(1, max_labels);
    for (int i = 0; i < n; ++i) {
      if (i > 0) name.push_back('.');
      name += labels[static_cast<size_t>(gen.Int(0, static_cast<int>(labels.size()) - 1))];
    }
    return name;
  };
  int blocked = 0;
  int total = 0;
  for (int round = 0; round < 200; ++round) {
    gen.NewBases();
    model::Definitions d;
    std::vector<std::string> domain_pool;
    const int domains = gen.Int(0, 40);
    for (int i = 0; i < domains; ++i) {
      d.blocked_domains.push_back(random_name(3));
      domain_pool.push_back(d.blocked_domains.back());
    }
    for (int i = gen.Int(0, 20); i > 0; --i) d.blocked_networks.push_back(gen.RandomNetwork().first);
    Result<Policy> p = Policy::New(d);
    ASSERT_TRUE(p.ok()) << p.error().text();
    const std::set<std::string> set(d.blocked_domains.begin(), d.blocked_domains.end());

    for (int q = 0; q < 400; ++q) {
      std::string host;
      const int kind = gen.Int(0, 9);
      if (kind < 5) {
        host = random_name(5);
        if (!domain_pool.empty() && gen.Chance(60)) {
          host +=
              "." + domain_pool[static_cast<size_t>(gen.Int(0, static_cast<int>(domain_pool.size()) - 1))];
        }
      } else if (kind < 8) {
        Addr a = gen.RandomAddress(p->networks());
        host = a.valid() ? a.ToString() : "";
      } else {
        host = random_name(4);
      }
      // Disturb it: upper case, the two non-ASCII letters that lower-case to ASCII, other
      // non-ASCII text, stray bytes, empty labels and trailing dots.
      std::string disturbed;
      for (const char c : host) {
        const int r = gen.Int(0, 99);
        if (c == 'k' && r < 10) {
          disturbed += "\xE2\x84\xAA";
        } else if (c == 'i' && r < 10) {
          disturbed += "\xC4\xB0";
        } else if (r < 20 && c >= 'a' && c <= 'z') {
          disturbed.push_back(static_cast<char>(c - 32));
        } else if (r == 20) {
          disturbed += gen.Chance(50) ? "\xC3\x84" : "\xE2\x84";
          disturbed.push_back(c);
        } else if (r == 21) {
          disturbed.push_back(static_cast<char>(0x80 + gen.Int(0, 127)));
          disturbed.push_back(c);
        } else if (r == 22 && c == '.') {
          disturbed += "..";
        } else {
          disturbed.push_back(c);
        }
      }
      const int dots = gen.Int(0, 9);
      if (dots >= 7) disturbed += ".";
      if (dots == 9) disturbed += ".";
      const bool want = ReferenceBlockedHost(set, p->networks(), disturbed);
      ASSERT_EQ(p->BlockedHost(disturbed), want) << "round " << round << " host " << disturbed;
      blocked += want ? 1 : 0;
      ++total;
    }
  }
  EXPECT_GT(blocked, total / 10);
  EXPECT_LT(blocked, total * 9 / 10);
}

TEST(PolicyEquivalence, LowerCaseTableAgreesWithKnownLetters) {
  // Spot checks of the generated table: upper and title case change, lower case and
  // caseless letters do not.
  for (const char32_t c :
       {U'A', U'Z', U'\u00C0', U'\u00DE', U'\u0100', U'\u0130', U'\u01C5', U'\u0391', U'\u0410', U'\u1E9E',
        U'\u212A', U'\u212B', U'\uFF21', U'\U00010400', U'\U0001E900'}) {
    EXPECT_TRUE(LowerCaseChanges(c)) << static_cast<uint32_t>(c);
  }
  for (const char32_t c : {U'a', U'z', U'0', U'.', U'\u00DF', U'\u00E4', U'\u00F7', U'\u00D7', U'\u0101',
                           U'\u03B1', U'\u4E2D', U'\uFF41', U'\uFFFD', U'\U00010428', U'\U0010FFFF'}) {
    EXPECT_FALSE(LowerCaseChanges(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace kesto::network
