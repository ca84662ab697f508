// The events side of the crash trials: records events and uploads the spool the way the
// agent does (Client::Event, and Client::Flush between them), so that it can be killed at
// any point of either. Each event whose Event call returned success is reported on
// standard output with one write, once recorded.
//
//   event_writer <state dir> record <prefix> <count>   events <prefix>-0 ... in turn,
//                                                       an upload after every third
//   event_writer <state dir> flush                     uploads until the spool is empty

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "client/client.h"

namespace {

using kesto::Error;

// A detail long enough that an event's line spans more than one write of the kernel's
// page cache now and then.
const std::string kDetail(1800, 'd');

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.text().c_str());
  return 1;
}

bool SpoolEmpty(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dir) / "pending", ec)) {
    if (entry.path().extension() == ".json") return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  const std::string mode = argv[2];
  auto client = kesto::client::Client::Open(dir);
  if (!client.ok()) return Fail("open", client.error());
  const kesto::Context ctx;

  if (mode == "flush") {
    for (int round = 0; round < 100 && !SpoolEmpty(dir); ++round) {
      if (Error err = (*client)->Flush(ctx); !err.ok()) return Fail("flush", err);
    }
    return SpoolEmpty(dir) ? 0 : 1;
  }
  if (mode != "record" || argc != 5) return 2;
  const std::string prefix = argv[3];
  const int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    kesto::model::Event event;
    event.type = "trial";
    event.action = "recorded";
    event.name = prefix + "-" + std::to_string(i);
    event.detail = kDetail;
    if (Error err = (*client)->Event(event); !err.ok()) return Fail("event " + event.name, err);
    const std::string line = event.name + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    if (i % 3 == 2) {
      if (Error err = (*client)->Flush(ctx); !err.ok()) return Fail("flush", err);
    }
  }
  return 0;
}
