#include "network/proxy/internal/conn.h"

namespace kesto::network::serving {

void ConnSet::Remove(std::list<Conn*>::iterator position) {
  if (closed_) return;
  conns_.erase(position);
  if (on_leave_) on_leave_();
}

void ConnSet::ExpireDue(Steady::time_point now) {
  for (Conn* conn : conns_) conn->ExpireIfDue(now);
}

void ConnSet::CloseWaiting() {
  for (Conn* conn : conns_) {
    if (conn->phase == Conn::Phase::kWaiting) conn->CloseAll();
  }
}

void ConnSet::CloseAll() {
  for (Conn* conn : conns_) conn->CloseAll();
}

bool ConnSet::OnlyTunnels() const {
  for (const Conn* conn : conns_) {
    if (conn->phase != Conn::Phase::kTunnel) return false;
  }
  return true;
}

std::optional<Proxy::Slot> ConnSet::Reclaim(Steady::time_point now, std::chrono::nanoseconds min_idle) {
  Conn* victim = nullptr;
  for (Conn* conn : conns_) {
    if (!conn->slot || now - conn->last_moved_ < min_idle) continue;
    if (victim != nullptr) {
      const bool tunnel = conn->phase == Conn::Phase::kTunnel;
      if (tunnel != (victim->phase == Conn::Phase::kTunnel)) {
        if (!tunnel) continue;  // a tunnel gives way before any plain exchange
      } else if (conn->last_moved_ >= victim->last_moved_) {
        continue;
      }
    }
    victim = conn;
  }
  if (victim == nullptr) return std::nullopt;
  std::optional<Proxy::Slot> slot(std::move(*victim->slot));
  victim->slot.reset();
  victim->Disarm();
  victim->StopWatchingRate();
  // Its coroutines see the closed sockets and end; none of them opens a socket again
  // (Server::Connect dials only while the client is there).
  victim->CloseAll();
  return slot;
}

Conn::Conn(ConnSet& set, tcp::socket socket, asio::io_context& io)
    : client(std::move(socket)), upstream(io), set_(set), last_moved_(set.Now()) {
  position_ = set_.Add(this);
}

Conn::~Conn() { set_.Remove(position_); }

void Conn::ExpireIfDue(Steady::time_point now) {
  if (now >= rate_deadline_) {
    // The body moved too slowly: the exchange ends.
    StopWatchingRate();
    Disarm();
    expired_ = true;
    CloseAll();
    return;
  }
  if (now < deadline_) return;
  Disarm();
  expired_ = true;
  if (action_ != OnExpiry::kCloseUpstream) CloseClient();
  if (action_ != OnExpiry::kCloseClient) CloseUpstream();
}

}  // namespace kesto::network::serving
