#include "network/proxy/internal/conn.h"

namespace kesto::network::serving {

void ConnSet::Remove(std::list<Conn*>::iterator position) {
  if (closed_) return;
  conns_.erase(position);
  if (on_leave_) on_leave_();
}

void ConnSet::ExpireDue(Clock::time_point now) {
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

Conn::Conn(ConnSet& set, tcp::socket socket, asio::io_context& io)
    : client(std::move(socket)), upstream(io), set_(set) {
  position_ = set_.Add(this);
}

Conn::~Conn() { set_.Remove(position_); }

void Conn::ExpireIfDue(Clock::time_point now) {
  if (now < deadline_) return;
  Disarm();
  expired_ = true;
  if (action_ != OnExpiry::kCloseUpstream) CloseClient();
  if (action_ != OnExpiry::kCloseClient) CloseUpstream();
}

}  // namespace kesto::network::serving
