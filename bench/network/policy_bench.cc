// Benchmark of the network policy at its size limit: 100,000 blocked domains
// and 100,000 blocked networks. Measures the build (Policy::New), BlockedHost and
// BlockedIP per call, and, in the same run, the plain baselines: a
// linear scan over every network for an address, and a plain std::unordered_set suffix
// walk (with a std::string per candidate) for a host name.
//
// Targets (issue 3): build under 150 ms; BlockedHost and BlockedIP under 1 us per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/records.h"
#include "network/policy/addr.h"
#include "network/policy/policy.h"

namespace kesto::network {
namespace {

// Times a network policy and two simple baselines on one shared set of generated input. Data()
// makes that input on first use, and Linear() and Reference() then derive the baselines from it,
// so both sides hold the same networks and domains. RunQueries feeds a prepared query vector to
// whichever lookup a benchmark passes in and reports the share of blocked answers beside the time.
// A last single-pass benchmark compares the answers of both sides and reports an error if they
// differ.
constexpr size_t kCount = 100000;
// Must stay a power of two, because RunQueries wraps its index with a mask of kQueries - 1.
constexpr size_t kQueries = 1 << 14;

struct Material {
  model::Definitions definitions;
  Policy policy;
  std::vector<std::string> hosts;     // half below listed domains, half not listed
  std::vector<std::string> ip_hosts;  // IP literals as host names
  std::vector<Addr> v4;               // half inside a listed network
  std::vector<Addr> v6;
  // Taken from v6 or v4 in pairs of indices: 0 and 1 from v6, 2 to 5 from v4, 6 and 7 from v6
  // again. Whole pairs keep the alternation of inside and random addresses in both families.
  std::vector<Addr> mixed;
};

// Both length bounds are inclusive. The 36 below is the number of letters and digits in kChars, so
// the terminating zero is never picked.
std::string RandomLabel(std::mt19937_64& rng, int min_len, int max_len) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const int len = std::uniform_int_distribution<int>(min_len, max_len)(rng);
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

const Material& Data() {
  // Built once, on the first call, and never freed. The seed is fixed and all values come from one
  // generator, so adding, removing or moving a draw changes all the data after it.
  static const Material* material = [] {
    auto* m = new Material;
    std::mt19937_64 rng(42);
    const std::vector<std::string> tlds = {"com", "net", "org", "ru", "info",
                                           "biz", "xyz", "top", "io", "de"};
    std::vector<std::string> listed;
    for (size_t i = 0; i < kCount; ++i) {
      std::string name = RandomLabel(rng, 4, 14) + "." + tlds[rng() % tlds.size()];
      if (rng() % 4 == 0) name = RandomLabel(rng, 2, 8) + "." + name;
      m->definitions.blocked_domains.push_back(name);
      listed.push_back(name);
    }
    // Networks: 70% IPv4 (/16 to /32, mostly /24 and /32), 30% IPv6 (/32 to /128).
    std::vector<Prefix> prefixes4;
    std::vector<Prefix> prefixes6;
    for (size_t i = 0; i < kCount; ++i) {
      Prefix p;
      if (rng() % 10 < 7) {
        static constexpr int kBits4[] = {16, 20, 22, 24, 24, 24, 28, 32, 32, 32};
        p = Prefix{Addr::From4(static_cast<uint32_t>(rng())), kBits4[rng() % 10]}.Masked();
      } else {
        static constexpr int kBits6[] = {32, 40, 48, 48, 56, 64, 64, 64, 96, 128};
        // The shift clears the top four bits and the OR sets them to 2, so every address starts
        // with hex digit 2. None can therefore be an IPv4-mapped address, which would count as
        // IPv4 after Unmap.
        p = Prefix{Addr::From128(0x2000000000000000ULL | (rng() >> 4), rng()), kBits6[rng() % 10]}.Masked();
      }
      (p.addr.is4() ? prefixes4 : prefixes6).push_back(p);
      m->definitions.blocked_networks.push_back(p.ToString());
    }
    Result<Policy> built = Policy::New(m->definitions);
    if (!built.ok()) {
      std::fprintf(stderr, "policy build failed: %s\n", built.error().text().c_str());
      std::abort();
    }
    m->policy = std::move(built).value();

    for (size_t i = 0; i < kQueries; ++i) {
      if (i % 2 == 0) {
        m->hosts.push_back("www." + listed[rng() % listed.size()]);
      } else {
        m->hosts.push_back(RandomLabel(rng, 2, 6) + "." + RandomLabel(rng, 4, 14) + "." +
                           tlds[rng() % tlds.size()]);
      }
      // An address inside a listed network of each family (a random host part).
      const Prefix& p4 = prefixes4[rng() % prefixes4.size()];
      const Prefix& p6 = prefixes6[rng() % prefixes6.size()];
      // The host bits of the network: a /24 gives 0xFF. A /32 has none and is handled apart, since
      // shifting a 32-bit value by 32 is undefined.
      const uint32_t host4 = p4.bits >= 32 ? 0u : (0xFFFFFFFFu >> p4.bits);
      const Addr inside4 = Addr::From4(p4.addr.v4() | (static_cast<uint32_t>(rng()) & host4));
      uint64_t high6 = p6.addr.high64();
      uint64_t low6 = p6.addr.low64();
      // Randomises only the bits after the prefix. A /48 gets 16 random bits in the high half and
      // a fully random low half; a /96 gets 32 random bits at the end of the low half; a /128
      // stays the listed address itself.
      if (p6.bits < 64) {
        high6 |= rng() & (~uint64_t{0} >> p6.bits);
        low6 = rng();
      } else if (p6.bits < 128) {
        low6 |= rng() & (p6.bits == 64 ? ~uint64_t{0} : (~uint64_t{0} >> (p6.bits - 64)));
      }
      const Addr inside6 = Addr::From128(high6, low6);
      // Merely random, not checked against the list. About 7,000 of the IPv4 networks are /16, out
      // of 65,536 possible ones, so roughly a tenth of these addresses are blocked too and
      // blocked_share for IPv4 lies above one half.
      const Addr outside4 = Addr::From4(static_cast<uint32_t>(rng()));
      const Addr outside6 = Addr::From128(0x2000000000000000ULL | (rng() >> 4), rng());
      m->v4.push_back(i % 2 == 0 ? inside4 : outside4);
      m->v6.push_back(i % 2 == 0 ? inside6 : outside6);
      m->mixed.push_back((i / 2) % 3 == 0 ? m->v6.back() : m->v4.back());
      m->ip_hosts.push_back(m->mixed.back().ToString());
    }
    return m;
  }();
  return *material;
}

// ----- baselines -----

// The linear scan, written efficiently: family, then a masked compare per
// prefix, over every prefix until one contains the address.
class LinearNetworks {
 public:
  explicit LinearNetworks(const std::vector<Prefix>& networks) {
    for (const Prefix& p : networks) {
      Entry e;
      e.v4 = p.addr.is4();
      // Places IPv4 prefixes in the last 32 bits of a 128-bit address, so one pair of masks serves
      // both families: an IPv4 /24 becomes 120, with a full high mask and a low mask that clears
      // the last 8 bits.
      const int n = (e.v4 ? 96 : 0) + p.bits;
      // The ends are chosen separately in both masks because shifting a 64-bit value by 64 is
      // undefined.
      e.mask_high = n >= 64 ? ~uint64_t{0} : (n == 0 ? 0 : ~uint64_t{0} << (64 - n));
      e.mask_low = n <= 64 ? 0 : (n >= 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - n));
      // Stored unmasked, while Blocked masks only the queried address. A network with host bits
      // set would therefore never match.
      e.high = p.addr.high64();
      e.low = p.addr.low64();
      entries_.push_back(e);
    }
  }

  bool Blocked(const Addr& address) const {
    const Addr a = address.Unmap();
    // An invalid address or one with a zone counts as not blocked.
    if (!a.valid() || !a.zone().empty()) return false;
    const bool v4 = a.is4();
    const uint64_t h = a.high64();
    const uint64_t l = a.low64();
    for (const Entry& e : entries_) {
      // The family test keeps an IPv6 prefix such as ::/0, whose masks are zero, from matching
      // IPv4 addresses. A hit ends the scan, while a miss visits every entry.
      if (e.v4 == v4 && (h & e.mask_high) == e.high && (l & e.mask_low) == e.low) return true;
    }
    return false;
  }

 private:
  struct Entry {
    bool v4;
    uint64_t high, low, mask_high, mask_low;
  };
  std::vector<Entry> entries_;
};

// BlockedHost written directly from its definition with standard containers.
class ReferenceHosts {
 public:
  // Copies the domains as they are, so they must already be lower case and without a final dot to
  // match. The networks are borrowed and must outlive this object.
  ReferenceHosts(const model::Definitions& d, const LinearNetworks* networks)
      : domains_(d.blocked_domains.begin(), d.blocked_domains.end()), networks_(networks) {}

  bool Blocked(std::string_view host_in) const {
    std::string host(host_in);
    if (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    // An IP literal is decided by the networks alone and never reaches the domain set.
    if (Addr a; Addr::TryParse(host, &a)) return networks_->Blocked(a);
    std::string candidate = host;
    for (;;) {
      if (domains_.count(candidate) != 0) return true;
      const size_t dot = candidate.find('.');
      if (dot == std::string::npos) return false;
      candidate = candidate.substr(dot + 1);
    }
  }

 private:
  std::unordered_set<std::string> domains_;
  const LinearNetworks* networks_;
};

const LinearNetworks& Linear() {
  // Uses the networks as the built policy returns them, not the text in the definitions.
  static const LinearNetworks linear(Data().policy.networks());
  return linear;
}

const ReferenceHosts& Reference() {
  static const ReferenceHosts reference(Data().definitions, &Linear());
  return reference;
}

// ----- benchmarks -----

void BM_Build(benchmark::State& state) {
  // Fetched before the loop so that generating the material is not timed.
  const model::Definitions& d = Data().definitions;
  for (auto _ : state) {
    // Each policy is destroyed at the end of its iteration, so the time covers building and
    // freeing. The result needs no check, as Data() aborts if these same definitions fail to
    // build.
    Result<Policy> p = Policy::New(d);
    benchmark::DoNotOptimize(p);
  }
  state.counters["domains"] = static_cast<double>(d.blocked_domains.size());
  state.counters["networks"] = static_cast<double>(d.blocked_networks.size());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Expects kQueries entries in queries, since the index runs over exactly that range whatever the
// vector's size.
template <typename Query, typename Fn>
void RunQueries(benchmark::State& state, const std::vector<Query>& queries, Fn fn) {
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const bool blocked = fn(queries[i]);
    benchmark::DoNotOptimize(blocked);
    hits += blocked ? 1 : 0;
    // After 16,383 the mask brings the index back to 0, without a division or a branch in the
    // timed loop.
    i = (i + 1) & (kQueries - 1);
  }
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_BlockedHost_Names(benchmark::State& state) {
  RunQueries(state, Data().hosts, [](const std::string& h) { return Data().policy.BlockedHost(h); });
}
void BM_BlockedHost_IPLiterals(benchmark::State& state) {
  RunQueries(state, Data().ip_hosts, [](const std::string& h) { return Data().policy.BlockedHost(h); });
}
void BM_BlockedIP_V4(benchmark::State& state) {
  RunQueries(state, Data().v4, [](const Addr& a) { return Data().policy.BlockedIP(a); });
}
void BM_BlockedIP_V6(benchmark::State& state) {
  RunQueries(state, Data().v6, [](const Addr& a) { return Data().policy.BlockedIP(a); });
}
void BM_BlockedIP_Mixed(benchmark::State& state) {
  RunQueries(state, Data().mixed, [](const Addr& a) { return Data().policy.BlockedIP(a); });
}
BENCHMARK(BM_BlockedHost_Names);
BENCHMARK(BM_BlockedHost_IPLiterals);
BENCHMARK(BM_BlockedIP_V4);
BENCHMARK(BM_BlockedIP_V6);
BENCHMARK(BM_BlockedIP_Mixed);

void BM_Baseline_ReferenceHost_Names(benchmark::State& state) {
  RunQueries(state, Data().hosts, [](const std::string& h) { return Reference().Blocked(h); });
}
void BM_Baseline_LinearHost_IPLiterals(benchmark::State& state) {
  // Goes through ReferenceHosts, so parsing the literal is timed along with the linear scan.
  RunQueries(state, Data().ip_hosts, [](const std::string& h) { return Reference().Blocked(h); });
}
void BM_Baseline_LinearIP_V4(benchmark::State& state) {
  RunQueries(state, Data().v4, [](const Addr& a) { return Linear().Blocked(a); });
}
void BM_Baseline_LinearIP_V6(benchmark::State& state) {
  RunQueries(state, Data().v6, [](const Addr& a) { return Linear().Blocked(a); });
}
void BM_Baseline_LinearIP_Mixed(benchmark::State& state) {
  RunQueries(state, Data().mixed, [](const Addr& a) { return Linear().Blocked(a); });
}
BENCHMARK(BM_Baseline_ReferenceHost_Names);
// Shown in microseconds, as are the other linear scans, because one call may visit 100,000
// entries.
BENCHMARK(BM_Baseline_LinearHost_IPLiterals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_LinearIP_V4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_LinearIP_V6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_LinearIP_Mixed)->Unit(benchmark::kMicrosecond);

// The answers of the fast and the baseline paths agree (every fourth query, checked once).
void BM_CheckAnswersAgree(benchmark::State& state) {
  const Material& m = Data();
  int64_t mismatches = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kQueries; i += 4) {
      // Each comparison adds 1 when the two answers differ. The pass makes four comparisons at
      // each of 4,096 indices.
      mismatches += m.policy.BlockedHost(m.hosts[i]) != Reference().Blocked(m.hosts[i]);
      mismatches += m.policy.BlockedIP(m.mixed[i]) != Linear().Blocked(m.mixed[i]);
      mismatches += m.policy.BlockedIP(m.v4[i]) != Linear().Blocked(m.v4[i]);
      mismatches += m.policy.BlockedIP(m.v6[i]) != Linear().Blocked(m.v6[i]);
    }
  }
  state.counters["mismatches"] = static_cast<double>(mismatches);
  if (mismatches != 0) state.SkipWithError("fast and baseline answers differ");
}
// One iteration is a full pass; more would count the same mismatches again.
BENCHMARK(BM_CheckAnswersAgree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesto::network

BENCHMARK_MAIN();
