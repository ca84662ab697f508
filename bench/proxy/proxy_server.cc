// The filtering proxy for benchmarks: the product's Serve with an empty policy and
// loopback destinations allowed (the benchmark's upstream is on loopback), until SIGINT
// or SIGTERM. Usage: kesto_proxy_bench [listen-address]; prints the bound address.

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "network/proxy.h"

int main(int argc, char** argv) {
  using namespace kesto;
  const std::string listen = argc > 1 ? argv[1] : "127.0.0.1:18097";

  // Signals are taken by a thread of their own, which cancels the serving context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = Context().WithCancel();
  std::thread waiter([&stop_signals, &cancel] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    cancel();
  });

  network::Proxy proxy(std::make_shared<const network::Policy>());
  proxy.AllowPrivate = true;
  network::ServeOptions options;
  options.on_listening = [](const std::string& address) { std::cout << "listening " << address << std::endl; };
  const Error error = network::Serve(ctx, listen, proxy, options);
  if (!error.ok()) std::cerr << error.text() << '\n';
  // Wake the signal thread if Serve ended on its own.
  if (!ctx.Done()) kill(getpid(), SIGTERM);
  waiter.join();
  return error.ok() ? 0 : 2;
}
