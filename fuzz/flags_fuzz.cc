// Feeds arbitrary argument lists to the shared flag set. The input is split at NUL bytes
// into arguments. Besides not crashing or hanging, the parser must keep its invariants:
// the positional arguments are a suffix of the input, no empty scan path is accepted, a
// failed parse always explains itself on the output, and every duration it accepts
// prints as text that reads back as the same duration.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/app.h"
#include "cli/flags.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckDurationRoundTrip(std::chrono::nanoseconds d) {
  auto back = kesto::ParseDuration(kesto::FormatDuration(d));
  Check(back.ok() && *back == d, "a formatted duration reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    const size_t end = input.find('\0', start);
    if (end == std::string_view::npos) {
      args.emplace_back(input.substr(start));
      break;
    }
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::ostringstream out;
  kesto::cli::Options options;
  kesto::cli::FlagSet flags("scan", out);
  kesto::cli::DefineFlags(flags, options);
  const kesto::Error err = flags.Parse(args);

  const auto& rest = flags.Args();
  Check(rest.size() <= args.size(), "no more positional arguments than arguments");
  for (size_t i = 0; i < rest.size(); ++i) {
    Check(rest[rest.size() - 1 - i] == args[args.size() - 1 - i],
          "positional arguments are a suffix of the input");
  }
  for (const std::string& path : options.paths) Check(!path.empty(), "no empty scan path");
  if (err.ok()) {
    Check(out.str().empty(), "a successful parse prints nothing");
    CheckDurationRoundTrip(options.interval);
    CheckDurationRoundTrip(options.update_interval);
  } else {
    Check(out.str().find("Usage of scan:\n") != std::string::npos, "a failed parse prints the listing");
  }

  // Each argument also as a duration of its own.
  for (const std::string& arg : args) {
    auto d = kesto::ParseDuration(arg);
    if (d.ok()) CheckDurationRoundTrip(*d);
  }
  return 0;
}
