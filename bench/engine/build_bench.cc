// Build time of the signature engine at the rule cap (10,000 rules, 1,024 of them
// patterns), and the rule checks alone, which a store runs on every load of its
// definitions. See README.md.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/engine.h"

namespace {

// prefix followed by n in decimal; built by appending, which keeps GCC 12 at -O3 from a
// false -Wrestrict warning on operator+ with a one-character literal.
std::string Numbered(std::string_view prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::string RandomHex(std::mt19937_64& rng, size_t bytes, bool zero_first = false) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = zero_first && i == 0 ? 0u : static_cast<unsigned>(rng() & 0xff);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// 1,024 pattern rules of min_len..max_len bytes (every tenth rule of the first 10,240)
// and 8,976 digest rules.
kesto::model::Definitions CapDefinitions(size_t min_len, size_t max_len, bool one_zero_led) {
  std::mt19937_64 rng(42);
  kesto::model::Definitions defs;
  defs.sequence = 1;
  size_t patterns = 0;
  for (size_t i = 0; i < kesto::engine::kMaxRules; ++i) {
    kesto::model::Rule rule;
    rule.name = "Bench.Rule." + std::to_string(i);
    if (i % 10 == 0 && patterns < kesto::engine::kMaxPatterns) {
      const size_t len = min_len + rng() % (max_len - min_len + 1);
      rule.hex = RandomHex(rng, len, one_zero_led && patterns == 0);
      rule.id = Numbered("p", i);
      ++patterns;
    } else {
      rule.sha256 = RandomHex(rng, 32);
      rule.id = Numbered("d", i);
    }
    defs.rules.push_back(std::move(rule));
  }
  return defs;
}

void BM_New(benchmark::State& state, size_t min_len, size_t max_len, bool zero_led) {
  const auto defs = CapDefinitions(min_len, max_len, zero_led);
  for (auto _ : state) {
    auto engine = kesto::engine::New(defs);
    if (!engine.ok()) state.SkipWithError(engine.error().text().c_str());
    benchmark::DoNotOptimize(engine);
  }
}

void BM_Validate(benchmark::State& state) {
  const auto defs = CapDefinitions(8, 64, false);
  for (auto _ : state) {
    kesto::Error err = kesto::engine::Validate(defs);
    if (!err.ok()) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(err);
  }
}

BENCHMARK_CAPTURE(BM_New, patterns_8_64, 8, 64, false)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_New, patterns_8_64_zero_led, 8, 64, true)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_New, patterns_1024, 1024, 1024, false)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_New, patterns_1024_zero_led, 1024, 1024, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
