#pragma once
// The management client of one state directory: its configuration (server origin, device
// identifier, bearer token, pinned keys), read once at opening and never changed.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "secure/envelope.h"

namespace kesto::client {

inline constexpr std::string_view kConfigFile = "config.json";

struct Config {
  std::string server;     // HTTPS origin without a trailing "/"
  std::string device_id;  // 64 lower-case hexadecimal characters
  std::string token;      // bearer credential; empty: no Authorization header
  secure::Trust trust;
};

constexpr auto JsonFields(const Config*) {
  return std::tuple{json::Field{"server", &Config::server}, json::Field{"device_id", &Config::device_id},
                    json::Field{"token", &Config::token}, json::Field{"trust", &Config::trust}};
}

// "server must be an HTTPS origin without credentials, path or query", or
// "HTTP allowed only on loopback; use HTTPS"; empty when raw is an acceptable origin.
Error ValidateURL(std::string_view raw);

class Client {
 public:
  // Reads config.json of dir (the error of the read as it is), then checks the server
  // origin and the pinned keys. Creates nothing and reads no other file.
  static Result<std::unique_ptr<Client>> Open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  const Config& config() const { return config_; }

 private:
  Client(std::string dir, Config config) : dir_(std::move(dir)), config_(std::move(config)) {}
  std::string dir_;
  Config config_;
};

}  // namespace kesto::client
