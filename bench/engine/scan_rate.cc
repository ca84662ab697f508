// Scan rate of the signature engine on one thread, built the same way for Linux and for
// Windows, so that the Windows build under Wine can be set beside the Linux one:
//
//   engine_scan_rate DIR [MIB]
//
// Writes 64 files of pseudo-random bytes (MIB mebibytes in all, default 256) into DIR,
// builds an engine of 1,024 pattern rules of 32 bytes that none of them holds, scans every
// file once to warm the cache and then three times, and prints the best pass in MB/s
// (10^6 bytes per second), reading and SHA-256 included.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hex.h"
#include "engine/engine.h"
#include "model/records.h"

int main(int argc, char** argv) {
  using namespace kesto;
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_scan_rate DIR [MIB]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long mib = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 256;
  constexpr int kFiles = 64;
  const size_t file_bytes = static_cast<size_t>(mib) * 1024 * 1024 / kFiles;

  std::mt19937_64 rng(20261216);
  std::vector<std::string> paths;
  std::string content(file_bytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (char& c : content) c = static_cast<char>(rng() & 0xff);
    paths.push_back(dir + "/rate-" + std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  model::Definitions definitions;
  definitions.sequence = 1;
  for (size_t i = 0; i < engine::kMaxPatterns; ++i) {
    std::string pattern(32, '\0');
    for (char& c : pattern) c = static_cast<char>(rng() & 0xff);
    // Built by appending: GCC 12 gives a false -Wrestrict warning for "x" + std::string.
    std::string id = "r";
    id += std::to_string(i);
    std::string name = "n";
    name += std::to_string(i);
    definitions.rules.push_back(model::Rule{std::move(id), std::move(name), "", HexLower(pattern)});
  }
  auto built = engine::New(definitions);
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  const engine::Engine& scanner = **built;
  double best = 0;
  for (int pass = 0; pass < 4; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    int64_t bytes = 0;
    for (const std::string& path : paths) {
      auto finding = scanner.ScanContext(Context(), path);
      if (!finding.ok() || !finding->name.empty()) {
        std::fprintf(stderr, "%s: unexpected result\n", path.c_str());
        return 1;
      }
      bytes += finding->size;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass > 0) best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  for (const std::string& path : paths) std::remove(path.c_str());
  std::printf("{\"files\":%d,\"bytes\":%zu,\"patterns\":%zu,\"best_mb_per_s\":%.0f}\n", kFiles,
              file_bytes * kFiles, engine::kMaxPatterns, best);
  return 0;
}
