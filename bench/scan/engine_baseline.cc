// The engine's own single-file throughput, the reference for `kesto scan`: the engine is
// built from a definitions record once, then ScanContext is called for each file of a
// list, one after the other, on the calling thread of a fresh process, with nothing else
// around it (no walk, no records, no events).
//
//   scan_engine_baseline --defs DEFINITIONS.json --files LIST
//
// LIST holds one path per line. Prints one JSON object: the scan loop's seconds, files,
// bytes, detections, and the build time.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "engine/engine.h"
#include "model/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kesto;
  std::string defs_path, files_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--defs") defs_path = argv[i + 1];
    if (flag == "--files") files_path = argv[i + 1];
  }
  if (defs_path.empty() || files_path.empty()) {
    std::cerr << "usage: scan_engine_baseline --defs DEFINITIONS.json --files LIST\n";
    return 2;
  }
  std::ifstream defs_in(defs_path);
  std::stringstream text;
  text << defs_in.rdbuf();
  model::Definitions definitions;
  if (Error err = json::Decode(text.str(), definitions); !err.ok()) {
    std::cerr << err.text() << '\n';
    return 2;
  }
  std::vector<std::string> files;
  std::ifstream list(files_path);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) files.push_back(line);
  }

  const auto build_start = Clock::now();
  auto engine = engine::New(definitions);
  const auto build_end = Clock::now();
  if (!engine.ok()) {
    std::cerr << engine.error().text() << '\n';
    return 2;
  }

  const Context ctx;
  int64_t bytes = 0, detections = 0, errors = 0, skipped = 0;
  const auto start = Clock::now();
  for (const std::string& path : files) {
    auto finding = (*engine)->ScanContext(ctx, path);
    if (!finding.ok()) {
      (finding.error().Is(engine::ErrSkipped()) ? skipped : errors) += 1;
      continue;
    }
    bytes += finding->size;
    if (!finding->name.empty()) ++detections;
  }
  const double seconds = Seconds(Clock::now() - start);
  std::printf(
      "{\"seconds\":%.6f,\"build_seconds\":%.6f,\"files\":%zu,\"bytes\":%lld,\"detections\":%lld,"
      "\"errors\":%lld,\"skipped\":%lld}\n",
      seconds, Seconds(build_end - build_start), files.size(), static_cast<long long>(bytes),
      static_cast<long long>(detections), static_cast<long long>(errors), static_cast<long long>(skipped));
  return 0;
}
