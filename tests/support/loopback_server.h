#pragma once
// The local management server (tools/server) running in the test process on a loopback
// port: the real HTTP stack and the real endpoints, serving a private temporary
// directory. Tests may add routes of their own (a redirect, a slow answer) in front of
// the endpoints, and read back every request the server answered.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.h"
#include "server/management.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::testing {

class LoopbackServer {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    const TestCA* tls = nullptr;  // HTTPS with this CA's server certificate
    bool require_tokens = false;
    std::string enrolment_code;
    bool enrolment = true;  // false: the four endpoints only, no /v1/enrol
  };

  // Fails the calling test when the server cannot start.
  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();

  // "http://127.0.0.1:<port>" or the https form.
  const std::string& origin() const { return origin_; }
  uint16_t port() const { return port_; }
  // The served directory.
  const TempDir& dir() const { return dir_; }
  tools::Management& management() { return *management_; }

  // Answers requests for exactly this path with handler, before the endpoints.
  void Route(std::string path, tools::Handler handler);

  // Every request answered so far, in the order of the answers, with its status.
  struct Served {
    tools::ServerRequest request;
    int status = 0;
  };
  std::vector<Served> served() const;
  // How many requests for path were answered.
  size_t CountFor(std::string_view path) const;

 private:
  TempDir dir_;
  std::unique_ptr<tools::Management> management_;
  mutable std::mutex mu_;
  std::map<std::string, tools::Handler, std::less<>> routes_;  // guarded by mu_
  std::vector<Served> served_;                                 // guarded by mu_
  std::unique_ptr<tools::HttpServer> server_;
  std::string origin_;
  uint16_t port_ = 0;
};

}  // namespace kesto::testing
