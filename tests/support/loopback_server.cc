#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace kesto::testing {

LoopbackServer::LoopbackServer() : LoopbackServer(Options()) {}

LoopbackServer::LoopbackServer(Options options) {
  management_ = std::make_unique<tools::Management>(tools::ManagementOptions{
      dir_.path().string(), options.require_tokens, options.enrolment_code, options.enrolment});
  tools::ServerOptions server_options;
  server_options.listen = options.listen;
  if (options.tls != nullptr) {
    server_options.cert_file = options.tls->cert_file();
    server_options.key_file = options.tls->key_file();
  }
  // A test's own route takes any request; the endpoints judge theirs as in production.
  server_options.admit = [this](const tools::ServerRequest& head) {
    {
      std::lock_guard lock(mu_);
      if (routes_.contains(head.path())) return tools::Admission();
    }
    return management_->Admit(head);
  };
  auto started = tools::HttpServer::Start(
      server_options,
      [this](const tools::ServerRequest& request) {
        tools::Handler route;
        {
          std::lock_guard lock(mu_);
          if (auto it = routes_.find(request.path()); it != routes_.end()) route = it->second;
        }
        return route ? route(request) : management_->Handle(request);
      },
      [this](const tools::ServerRequest& request, int status) {
        std::lock_guard lock(mu_);
        served_.push_back(Served{request, status});
      });
  if (!started.ok()) {
    ADD_FAILURE() << "cannot start the loopback server: " << started.error().text();
    return;
  }
  server_ = std::move(*started);
  origin_ = server_->origin();
  port_ = server_->port();
}

LoopbackServer::~LoopbackServer() {
  // The callbacks use this object, so the server is stopped while the other members still exist.
  // server_ is null when the start failed.
  if (server_) server_->Stop();
}

void LoopbackServer::Route(std::string path, tools::Handler handler) {
  std::lock_guard lock(mu_);
  // A second handler for the same path replaces the first.
  routes_[std::move(path)] = std::move(handler);
}

std::vector<LoopbackServer::Served> LoopbackServer::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

size_t LoopbackServer::CountFor(std::string_view path) const {
  std::lock_guard lock(mu_);
  size_t count = 0;
  for (const auto& s : served_)
    if (s.request.path() == path) ++count;
  return count;
}

}  // namespace kesto::testing
