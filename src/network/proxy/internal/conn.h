#pragma once
// A client connection of the proxy's HTTP server, with the one deadline that watches it
// and the floor under the rate of the body it carries, and the set of live connections
// that a periodic sweep checks those deadlines in: arming and disarming a deadline costs no
// system call and no timer. The set also finds the slot holder that gives way when every
// slot is taken.
//
// Everything here is used on the serving thread only: no locks. Deadlines and idleness are
// measured on the proxy's clock (Proxy::clock()), which the sweep reads too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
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
  using Steady = kesto::Clock::Steady;

  // on_leave is called after a connection has left, until Close. clock is what every
  // deadline of the set's connections is measured on; REQUIRES: it outlives the set.
  ConnSet(const kesto::Clock& clock, std::function<void()> on_leave)
      : clock_(clock), on_leave_(std::move(on_leave)) {}

  // The steady time of the set's clock.
  Steady::time_point Now() const { return clock_.SteadyNow(); }
  ConnSet(const ConnSet&) = delete;
  ConnSet& operator=(const ConnSet&) = delete;

  // Connections that leave from now on are not tracked nor reported: the server is being
  // torn down.
  void Close() { closed_ = true; }

  // Closes what the deadlines that have passed by now were armed to close.
  void ExpireDue(Steady::time_point now);
  // Closes both sides of the connections waiting for a request.
  void CloseWaiting();
  void CloseAll();
  // Only tunnels are left (or nothing).
  bool OnlyTunnels() const;

  // Takes the slot of the connection that has moved no byte for longest, a tunnel before
  // any plain exchange, among those idle for at least min_idle, and closes that connection
  // (its exchange ends there). nullopt when no slot holder has been idle that long.
  std::optional<Proxy::Slot> Reclaim(Steady::time_point now, std::chrono::nanoseconds min_idle);

 private:
  friend class Conn;
  std::list<Conn*>::iterator Add(Conn* conn) { return conns_.insert(conns_.end(), conn); }
  void Remove(std::list<Conn*>::iterator position);

  const kesto::Clock& clock_;
  std::function<void()> on_leave_;
  std::list<Conn*> conns_;
  bool closed_ = false;
};

// One client connection, shared by the coroutines that serve it (one while it serves
// requests, two pumps once it carries a tunnel).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Steady = ConnSet::Steady;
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
    deadline_ = set_.Now() + std::chrono::duration_cast<Steady::duration>(after);
    action_ = action;
  }
  void Disarm() { deadline_ = Steady::time_point::max(); }
  // The last armed deadline, or the rate floor, passed (and closed what it was armed to
  // close).
  bool expired() const { return expired_; }

  // The rate floor of a body, beside the deadline: from now on at least bytes must move in
  // every window (counted from the last time they had), else both sides are closed.
  void WatchRate(size_t bytes, std::chrono::nanoseconds window) {
    rate_bytes_ = bytes;
    rate_window_ = window;
    rate_moved_ = 0;
    rate_deadline_ = set_.Now() + std::chrono::duration_cast<Steady::duration>(window);
  }
  void StopWatchingRate() { rate_deadline_ = Steady::time_point::max(); }

  // n bytes of a body or a tunnel moved (0: a message header did): the connection is not
  // idle, and the rate floor counts them.
  void Moved(size_t n) {
    const Steady::time_point now = set_.Now();
    last_moved_ = now;
    if (rate_deadline_ == Steady::time_point::max()) return;
    rate_moved_ += n;
    if (rate_moved_ >= rate_bytes_) {
      rate_moved_ = 0;
      rate_deadline_ = now + rate_window_;
    }
  }

  // Holds slot for the request now in progress (a tunnel's for its whole life); idle
  // counts from now.
  void Admit(Proxy::Slot held) {
    slot.emplace(std::move(held));
    last_moved_ = set_.Now();
  }

  // Called by the sweep: closes what the deadline was armed to close once it has passed.
  void ExpireIfDue(Steady::time_point now);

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
  // The slot of the request in progress, kept by a tunnel for its whole life; empty
  // between requests and once ConnSet::Reclaim took it.
  std::optional<Proxy::Slot> slot;

 private:
  friend class ConnSet;

  ConnSet& set_;
  std::list<Conn*>::iterator position_;
  Steady::time_point deadline_ = Steady::time_point::max();
  OnExpiry action_ = OnExpiry::kCloseClient;
  bool expired_ = false;
  int pumps_done_ = 0;
  Steady::time_point last_moved_;  // from the set's clock, at construction
  Steady::time_point rate_deadline_ = Steady::time_point::max();
  std::chrono::nanoseconds rate_window_{};
  size_t rate_bytes_ = 0;
  size_t rate_moved_ = 0;
};

}  // namespace kesto::network::serving
