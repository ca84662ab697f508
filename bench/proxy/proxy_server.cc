// The filtering proxy for benchmarks and the loopback soak and browser tests: the product's
// Serve with loopback destinations allowed (their upstreams are on loopback), until SIGINT
// or SIGTERM. Without --data the policy is empty; with --data it is built from the signed
// definitions cached in that client state directory, loaded as `kesto proxy` loads them
// (expired ones accepted), and refusals are recorded in its event journal.
// Usage: kesto_proxy_bench [listen-address] [--data DIR]; prints the bound address.

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "network/proxy/seams.h"
#include "network/proxy/serve.h"
#include "scan/definitions.h"

namespace {

using namespace kesto;

// The policy of the definitions cached in the client's state directory.
Result<std::shared_ptr<const network::Policy>> PolicyOf(const client::Client& client) {
  model::Definitions definitions;
  if (Error error = client.Definitions(true, definitions); !error.ok()) return error;
  Result<network::Policy> policy = network::Policy::New(definitions);
  if (!policy.ok()) return policy.error();
  return std::make_shared<const network::Policy>(std::move(policy).value());
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:18097";
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg.starts_with("-")) {
      std::cerr << "usage: kesto_proxy_bench [listen-address] [--data DIR]\n";
      return 2;
    } else {
      listen = arg;
    }
  }

  std::unique_ptr<client::Client> state;
  std::shared_ptr<const network::Policy> policy = std::make_shared<const network::Policy>();
  if (!data.empty()) {
    auto opened = client::Client::Open(data, scan::WithDefinitionUsers());
    if (!opened.ok()) {
      std::cerr << opened.error().text() << '\n';
      return 2;
    }
    state = std::move(opened).value();
    auto loaded = PolicyOf(*state);
    if (!loaded.ok()) {
      std::cerr << loaded.error().text() << '\n';
      return 2;
    }
    policy = std::move(loaded).value();
  }

  // Signals are taken by a thread of their own, which cancels the serving context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = Context().WithCancel();
  // Captured through a name of its own: clang 14 cannot capture a structured binding.
  std::thread waiter([&stop_signals, &cancel = cancel] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    cancel();
  });

  network::ProxyOptions proxy_options;
  // The peers are on loopback.
  network::ProxySeams seams;
  seams.allow_private = true;
  // Called from the server's workers, several at once; the client's journal takes
  // concurrent events as it does under `kesto proxy`.
  if (state) {
    proxy_options.on_block = [&state](std::string_view host, std::string_view reason) {
      model::Event event;
      event.type = "network_block";
      event.action = "blocked";
      event.detail = std::string(host) + ": " + std::string(reason);
      if (Error error = state->Event(event); !error.ok()) std::cerr << error.text() + "\n" << std::flush;
    };
  }
  network::Proxy proxy(policy, std::move(proxy_options), seams);
  network::ServeOptions options;
  options.on_listening = [](const std::string& address) {
    std::cout << "listening " << address << std::endl;
  };
  const Error error = network::Serve(ctx, listen, proxy, options);
  if (!error.ok()) std::cerr << error.text() << '\n';
  // Wake the signal thread if Serve ended on its own.
  if (!ctx.Done()) kill(getpid(), SIGTERM);
  waiter.join();
  return error.ok() ? 0 : 2;
}
