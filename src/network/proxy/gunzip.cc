#include "network/proxy/internal/gunzip.h"

#include <zlib.h>

#include <cassert>
#include <limits>

namespace kesto::network {

struct Gunzip::State {
  z_stream z{};
  bool initialised = false;
  bool any_input = false;
  bool inside_member = false;  // a member has started and not ended
};

Gunzip::Gunzip() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib or raw deflate.
  state_->initialised = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (state_->initialised) inflateEnd(&state_->z);
}

void Gunzip::Feed(std::span<const char> input) {
  assert(NeedsInput());
  assert(input.size() <= std::numeric_limits<uInt>::max());
  // zlib's interface is not const-correct; it never writes through next_in.
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));  // NOLINT
  state_->z.avail_in = static_cast<uInt>(input.size());
  if (!input.empty()) state_->any_input = true;
}

bool Gunzip::NeedsInput() const { return state_->z.avail_in == 0; }

Result<size_t> Gunzip::Read(std::span<char> out) {
  if (!state_->initialised) return Error::Message("gzip: cannot start the decoder");
  z_stream& z = state_->z;
  size_t produced = 0;
  while (produced < out.size() && z.avail_in > 0) {
    const size_t room = std::min<size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);  // NOLINT
    z.avail_out = static_cast<uInt>(room);
    state_->inside_member = true;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      state_->inside_member = false;
      // Another member may follow; anything else fails on the next round.
      if (inflateReset(&z) != Z_OK) return Error::Message("gzip: cannot restart the decoder");
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: output full or input used up
    if (rc != Z_OK) {
      return Error::Message(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  return produced;
}

Error Gunzip::Finish() const {
  if (state_->inside_member) return Error::Message("gzip: unexpected end of data");
  return Error();
}

}  // namespace kesto::network
