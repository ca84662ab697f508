#pragma once
// A client connection of the proxy's HTTP server, with the one deadline that watches it,
// and the set of live connections that a periodic sweep checks those deadlines in: arming
// and disarming a deadline costs no system call and no timer.
//
// Everything here is used on the serving thread only.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "network/proxy/internal/asio.h"
#include "network/proxy/proxy.h"

namespace kesto::network::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Conn;

// Every live connection, tunnels included. It must outlive the io_context that runs the
// connections: a coroutine frame destroyed with the io_context still holds its connection,
// which leaves the set when it goes.
class ConnSet {
 public:
  using Clock = std::chrono::steady_clock;

  // on_leave is called after a connection has left, until Close.
  explicit ConnSet(std::function<void()> on_leave) : on_leave_(std::move(on_leave)) {}
  ConnSet(const ConnSet&) = delete;
  ConnSet& operator=(const ConnSet&) = delete;

  // Connections that leave from now on are not tracked nor reported: the server is being
  // torn down.
  void Close() { closed_ = true; }

  // Closes what the deadlines that have passed by now were armed to close.
  void ExpireDue(Clock::time_point now);
  // Closes both sides of the connections waiting for a request.
  void CloseWaiting();
  void CloseAll();
  // Only tunnels are left (or nothing).
  bool OnlyTunnels() const;

 private:
  friend class Conn;
  std::list<Conn*>::iterator Add(Conn* conn) { return conns_.insert(conns_.end(), conn); }
  void Remove(std::list<Conn*>::iterator position);

  std::function<void()> on_leave_;
  std::list<Conn*> conns_;
  bool closed_ = false;
};

// One client connection, shared by the coroutines that serve it (one while it serves
// requests, two pumps once it carries a tunnel).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = ConnSet::Clock;
  enum class Phase { kWaiting, kBusy, kTunnel };
  enum class OnExpiry { kCloseClient, kCloseUpstream, kCloseBoth };

  // Belongs to set until destroyed. socket is the client side; the upstream side, on io,
  // is opened later.
  Conn(ConnSet& set, tcp::socket socket, asio::io_context& io);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One deadline at a time: Arm replaces the previous one.
  void Arm(std::chrono::nanoseconds after, OnExpiry action) {
    expired_ = false;
    deadline_ = Clock::now() + after;
    action_ = action;
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }
  // The last armed deadline passed (and closed what it was armed to close).
  bool expired() const { return expired_; }

  // Called by the sweep: closes what the deadline was armed to close once it has passed.
  void ExpireIfDue(Clock::time_point now);

  void CloseClient() {
    boost::system::error_code ignored;
    client.close(ignored);
  }
  void CloseUpstream() {
    boost::system::error_code ignored;
    upstream.close(ignored);
  }
  void CloseAll() {
    CloseClient();
    CloseUpstream();
  }

  // A tunnel pump ended: the first end closes both sides (no half-close), which ends the
  // other pump.
  void PumpDone() {
    if (++pumps_done_ == 1) {
      Disarm();
      CloseAll();
    }
  }

  Phase phase = Phase::kWaiting;
  tcp::socket client;
  tcp::socket upstream;
  std::optional<Proxy::Slot> tunnel_slot;  // held for the life of a tunnel

 private:
  ConnSet& set_;
  std::list<Conn*>::iterator position_;
  Clock::time_point deadline_ = Clock::time_point::max();
  OnExpiry action_ = OnExpiry::kCloseClient;
  bool expired_ = false;
  int pumps_done_ = 0;
};

}  // namespace kesto::network::serving
