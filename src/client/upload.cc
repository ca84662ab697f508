// The upload of spooled events: a batch from the spool, one POST, and what the answer
// says to do with each file.

#include <vector>

#include "client/client.h"

namespace kesto::client {
namespace {

// Whether the server refused an upload for what it holds, so that sending it again would
// be refused again: a 4xx answer other than those about the credential (401, 403), time
// (408) and rate (429). No answer at all (status 0), 5xx and those four keep the spool
// as it is for the next attempt.
bool RefusedAsMalformed(int status) {
  if (status < 400 || status > 499) return false;
  return status != 401 && status != 403 && status != 408 && status != 429;
}

}  // namespace

Error Client::Flush(const Context& ctx, FlushReport* report) const {
  FlushReport unused;
  FlushReport& done = report != nullptr ? *report : unused;
  auto batch = spool_.NextBatch(done.set_aside);
  if (!batch.ok()) return batch.error();
  if (batch->empty()) return Error();
  return Upload(ctx, *batch, done);
}

Error Client::Upload(const Context& ctx, std::span<const state::EventSpool::Spooled> batch,
                     FlushReport& done) const {
  std::vector<model::Event> events;
  events.reserve(batch.size());
  for (const state::EventSpool::Spooled& spooled : batch) events.push_back(spooled.event);
  auto body = json::Encode(events);
  if (!body.ok()) return body.error();
  int status = 0;
  Error err = Exchange(ctx, "POST", "/v1/events", &*body, nullptr, &status);
  if (!err.ok()) {
    if (!RefusedAsMalformed(status)) return err;  // a later attempt may succeed as it is
    if (batch.size() == 1) return spool_.SetAside(batch.front().name, err.text(), done.set_aside);
    // Halves until the events the server refuses stand alone: a few refused events cost
    // about twice the logarithm of the batch size in requests, and the rest goes through.
    const size_t half = batch.size() / 2;
    if (Error first = Upload(ctx, batch.first(half), done); !first.ok()) return first;
    return Upload(ctx, batch.subspan(half), done);
  }
  for (const state::EventSpool::Spooled& spooled : batch) {
    if (Error removed = spool_.Remove(spooled.name); !removed.ok()) return removed;
    ++done.uploaded;
  }
  return Error();
}

}  // namespace kesto::client
