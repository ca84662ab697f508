#pragma once
// The plain records that the management server, the administrator and the agent exchange.
// Data only; the Parts that consume them check their validity. Keys are written in the
// order declared here.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace kesto::model {

// One detection rule: exactly one of sha256 (a whole-file digest) and hex (a byte pattern).
struct Rule {
  std::string id;
  std::string name;
  std::string sha256;
  std::string hex;
};

constexpr auto JsonFields(const Rule*) {
  return std::tuple{json::Field{"id", &Rule::id}, json::Field{"name", &Rule::name},
                    json::Field{"sha256", &Rule::sha256, json::kOmitEmpty},
                    json::Field{"hex", &Rule::hex, json::kOmitEmpty}};
}

// A signed set of detection rules and network block lists (envelope kind "definitions").
struct Definitions {
  uint64_t sequence = 0;
  Time created;
  Time expires;
  std::vector<Rule> rules;
  std::vector<std::string> blocked_domains;
  std::vector<std::string> blocked_networks;
};

constexpr auto JsonFields(const Definitions*) {
  return std::tuple{json::Field{"sequence", &Definitions::sequence},
                    json::Field{"created_at", &Definitions::created},
                    json::Field{"expires_at", &Definitions::expires},
                    json::Field{"rules", &Definitions::rules},
                    json::Field{"blocked_domains", &Definitions::blocked_domains, json::kOmitEmpty},
                    json::Field{"blocked_networks", &Definitions::blocked_networks, json::kOmitEmpty}};
}

// One platform's executable within a release.
struct Artifact {
  std::string os;
  std::string arch;
  std::string sha256;
  int64_t size = 0;
};

constexpr auto JsonFields(const Artifact*) {
  return std::tuple{json::Field{"os", &Artifact::os}, json::Field{"arch", &Artifact::arch},
                    json::Field{"sha256", &Artifact::sha256}, json::Field{"size", &Artifact::size}};
}

// A signed release manifest (envelope kind "release").
struct Release {
  uint64_t sequence = 0;
  std::string version;
  Time created;
  Time expires;
  std::vector<Artifact> artifacts;
};

constexpr auto JsonFields(const Release*) {
  return std::tuple{json::Field{"sequence", &Release::sequence}, json::Field{"version", &Release::version},
                    json::Field{"created_at", &Release::created},
                    json::Field{"expires_at", &Release::expires},
                    json::Field{"artifacts", &Release::artifacts}};
}

// A maintenance permit from the administrator (envelope kind "maintenance").
struct Maintenance {
  std::string id;
  std::string device_id;
  std::string action;
  Time issued;
  Time expires;
};

constexpr auto JsonFields(const Maintenance*) {
  return std::tuple{json::Field{"id", &Maintenance::id}, json::Field{"device_id", &Maintenance::device_id},
                    json::Field{"action", &Maintenance::action},
                    json::Field{"issued_at", &Maintenance::issued},
                    json::Field{"expires_at", &Maintenance::expires}};
}

// One notable occurrence, journalled locally and uploaded to the server.
struct Event {
  std::string program;
  std::string message;
  std::string level;
  Time time;
  std::string device_id;
  std::string type;
  std::string path;
  std::string name;
  std::string sha256;
  std::string action;
  std::string detail;
};

constexpr auto JsonFields(const Event*) {
  return std::tuple{json::Field{"program", &Event::program, json::kOmitEmpty},
                    json::Field{"message", &Event::message, json::kOmitEmpty},
                    json::Field{"level", &Event::level, json::kOmitEmpty},
                    json::Field{"time", &Event::time},
                    json::Field{"device_id", &Event::device_id, json::kOmitEmpty},
                    json::Field{"type", &Event::type},
                    json::Field{"path", &Event::path, json::kOmitEmpty},
                    json::Field{"name", &Event::name, json::kOmitEmpty},
                    json::Field{"sha256", &Event::sha256, json::kOmitEmpty},
                    json::Field{"action", &Event::action, json::kOmitEmpty},
                    json::Field{"detail", &Event::detail, json::kOmitEmpty}};
}

}  // namespace kesto::model
