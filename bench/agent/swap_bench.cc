// The agent's definitions swap under proxied load: the agent runs in this process against
// the local management server (on a clock this program moves, so that the update comes
// as soon as the set is published), clients
// send proxied GETs through its proxy to a small upstream on loopback, and halfway a set
// of 10,000 rules is published. Prints the p50/p99 of proxied requests before the swap
// and during it (from one second before the new set was applied to one second after).
//
// Usage: kesto_agent_swap_bench [CONNECTIONS=16] [SECONDS=12] [RULES=10000]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/hex.h"
#include "scan/definitions.h"
#include "secure/files.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/signing.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;
using namespace kesto;

// A set of rules as large as asked: one in ten a byte pattern (at most 1,000, under the
// engine's bound), the rest digests; and as many blocked domains as rules.
model::Definitions MakeSet(uint64_t sequence, size_t rules) {
  std::mt19937_64 random(sequence);
  model::Definitions set;
  set.sequence = sequence;
  set.created = Time::Now().Add(-1min);
  set.expires = set.created.Add(24h);
  const size_t patterns = std::min<size_t>(1000, (rules + 9) / 10);
  for (size_t i = 0; i < rules; ++i) {
    const bool pattern = i < patterns;
    std::string bytes(pattern ? 16 : 32, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    model::Rule rule{"r" + std::to_string(i), "Bench.Rule" + std::to_string(i), "", ""};
    (pattern ? rule.hex : rule.sha256) = HexLower(bytes);
    set.rules.push_back(std::move(rule));
    set.blocked_domains.push_back("d" + std::to_string(i) + ".blocked.example");
  }
  return set;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 16;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 12;
  const size_t rules = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 10000;

  testing::TempDir state, scanned;
  testing::TrustKeys keys;
  testing::LoopbackServer server;
  auto publish = [&](const model::Definitions& set) {
    auto text = json::Encode(keys.updates.SealRecord("definitions", set), json::Style::kIndented);
    server.dir().WriteFile("definitions.json", *text);
  };
  publish(MakeSet(1, 2));
  client::Config config{server.origin(), secure::Random().value(), "", keys.trust()};
  auto client = client::Client::New(state.path().string(), config, scan::WithDefinitionUsers());
  if (!client.ok() || !(*client)->Update(Context()).ok()) {
    std::fprintf(stderr, "cannot set up the client\n");
    return 1;
  }
  scanned.WriteFile("a.txt", "a");

  // The upstream: answers every request with two bytes and closes.
  // The upstream listens on 8080, one of the four ports the proxy lets through.
  uint16_t upstream_port = 0;
  const int upstream = testing::ListenLoopback(8080, &upstream_port);
  if (upstream < 0) return 1;
  std::thread upstream_thread([upstream] {
    for (;;) {
      const int fd = ::accept(upstream, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] {
        char buffer[4096];
        std::string head;
        ssize_t n;
        while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
          head.append(buffer, static_cast<size_t>(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        static_cast<void>(::write(fd, answer, sizeof answer - 1));
        ::close(fd);
      }).detach();
    }
  });

  agent::AgentOptions options;
  options.scan.paths = {scanned.path().string()};
  options.proxy_listen = "127.0.0.1:0";
  agent::AgentSeams seams;
  seams.allow_private = true;
  testing::ManualClock clock;
  seams.clock = &clock;
  seams.executable_path = []() -> Result<std::string> { return std::string("/proc/self/exe"); };
  std::promise<std::string> bound;
  seams.serve.on_listening = [&bound](const std::string& address) { bound.set_value(address); };
  auto [ctx, cancel] = Context().WithCancel();
  std::thread agent_thread([&, ctx = ctx] {
    if (Error err = agent::Run(ctx, **client, options, seams); !err.ok())
      std::fprintf(stderr, "%s\n", err.text().c_str());
  });
  const std::string address = bound.get_future().get();
  const auto proxy_port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  struct Sample {
    double start;    // seconds since the load began
    double latency;  // milliseconds
  };
  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  const auto begin = RealClock::now();
  const std::string request = "GET http://127.0.0.1:" + std::to_string(upstream_port) +
                              "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream_port) + "\r\n\r\n";
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      std::vector<Sample> mine;
      int fd = -1;
      while (!stop.load()) {
        if (fd < 0) fd = testing::ConnectLoopback(proxy_port);
        const auto t0 = RealClock::now();
        std::string answer;
        char buffer[4096];
        ssize_t n =
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) ? 1 : -1;
        // The answer ends after its two-byte body.
        while (n > 0 && !(answer.find("\r\n\r\n") != std::string::npos && answer.ends_with("ok"))) {
          n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        }
        if (n <= 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        const auto t1 = RealClock::now();
        mine.push_back({std::chrono::duration<double>(t0 - begin).count(),
                        std::chrono::duration<double, std::milli>(t1 - t0).count()});
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }

  // Halfway: the large set; its arrival is read from the journal.
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  const double published = std::chrono::duration<double>(RealClock::now() - begin).count();
  publish(MakeSet(2, rules));
  clock.Advance(options.update_interval);
  double applied = -1;
  while (applied < 0 && std::chrono::duration<double>(RealClock::now() - begin).count() < seconds + 10) {
    std::ifstream journal(state.path() / "events.ndjson");
    const std::string text((std::istreambuf_iterator<char>(journal)), {});
    if (text.find("\"detail\":\"sequence=2\"") != std::string::npos) {
      applied = std::chrono::duration<double>(RealClock::now() - begin).count();
    }
    std::this_thread::sleep_for(5ms);
  }
  while (std::chrono::duration<double>(RealClock::now() - begin).count() < seconds)
    std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : clients) t.join();
  cancel();
  agent_thread.join();
  ::shutdown(upstream, SHUT_RDWR);
  ::close(upstream);
  upstream_thread.join();

  std::vector<double> before, during;
  for (const Sample& s : samples) {
    if (s.start >= 1 && s.start < published) before.push_back(s.latency);
    if (applied > 0 && s.start >= applied - 1 && s.start <= applied + 1) during.push_back(s.latency);
  }
  std::printf("connections=%d rules=%zu published_at=%.2fs applied_at=%.2fs\n", connections, rules, published,
              applied);
  std::printf("before: %zu requests, p50 %.3f ms, p99 %.3f ms\n", before.size(), Percentile(before, 0.5),
              Percentile(before, 0.99));
  std::printf("during: %zu requests, p50 %.3f ms, p99 %.3f ms\n", during.size(), Percentile(during, 0.5),
              Percentile(during, 0.99));
  if (applied < 0) {
    std::ifstream journal(state.path() / "events.ndjson");
    std::fprintf(stderr, "the large set was not applied; the journal:\n%s\n",
                 std::string((std::istreambuf_iterator<char>(journal)), {}).c_str());
  }
  return applied > 0 ? 0 : 1;
}
