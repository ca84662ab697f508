#include "engine/internal/lane.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "engine/engine.h"

namespace kesto::engine {
namespace {

constexpr size_t kBufferBytes = Lane::kHeadroom + kReadBytes;
constexpr std::align_val_t kAlignment{64};

// How long the scanning thread waits for a piece that the helper is searching before it
// searches it itself: about as long as a piece takes, so that a helper that runs is not
// duplicated, and one that lost its core costs little.
constexpr auto kTakeOver = std::chrono::microseconds(30);

}  // namespace

void Lane::FreeAligned::operator()(unsigned char* p) const { ::operator delete[](p, kAlignment); }

Lane::Lane(const Matcher* matcher, size_t overlap, std::chrono::microseconds helper_stall)
    : matcher_(matcher),
      overlap_(overlap),
      helper_stall_(helper_stall),
      memory_(static_cast<unsigned char*>(::operator new[](kBuffers* kBufferBytes, kAlignment))) {
  for (size_t i = 0; i < kBuffers; ++i) buffers_[i].data = memory_.get() + i * kBufferBytes + kHeadroom;
}

Result<std::unique_ptr<Lane>> Lane::Create(const Matcher* matcher,
                                           const secure::crypto::Sha256Algorithm* sha256, size_t overlap,
                                           std::chrono::microseconds helper_stall) {
  static_assert(kHeadroom >= kMaxPatternBytes - 1, "a buffer must hold a whole window");
  std::unique_ptr<Lane> lane(new Lane(matcher, overlap, helper_stall));
  if (matcher != nullptr) {
    for (auto& scratch : lane->scratch_) {
      auto made = matcher->NewScratch();
      if (!made.ok()) return made.error();
      scratch = std::move(*made);
    }
  }
  auto md = secure::crypto::Sha256Context::New(*sha256);
  if (!md.ok()) return Error::Message("allocate SHA-256 state");
  lane->md_.emplace(std::move(*md));
  return lane;
}

Lane::~Lane() {
  {
    SpinGuard lock(mu_);
    shutdown_ = true;
    changes_.Changed();
  }
  if (helper_.joinable()) helper_.join();
}

Error Lane::Begin(bool use_helper) {
  if (!md_->Start()) return Error::Message("start SHA-256");
  if (use_helper && !helper_.joinable()) {
    try {
      helper_ = std::thread([this] { HelperLoop(); });
    } catch (const std::system_error&) {
      use_helper = false;  // no thread to be had: the caller does all the work
    }
  }
  tail_len_ = 0;
  current_ = nullptr;
  in_pass_ = true;
  SpinGuard lock(mu_);
  read_seq_ = hash_seq_ = 0;
  found_seq_ = UINT64_MAX;
  found_pattern_ = Matcher::kNone;
  match_error_ = Error();
  helper_on_ = use_helper;
  changes_.Changed();
  return Error();
}

void Lane::Wait() {
  const uint64_t seen = changes_.Seen();
  mu_.unlock();
  changes_.Wait(seen);
  mu_.lock();
}

bool Lane::HashReady() const { return !hashing_ && hash_seq_ < read_seq_; }

void Lane::Hash() {
  Buffer* b = nullptr;
  for (Buffer& candidate : buffers_) {
    if (candidate.state == State::kFilled && candidate.seq == hash_seq_) b = &candidate;
  }
  if (b == nullptr) return;  // dropped by the end of the pass
  hashing_ = true;
  mu_.unlock();
  const bool ok = md_->Update(b->data, b->n);
  mu_.lock();
  if (!ok && match_error_.ok()) match_error_ = Error::Message("update SHA-256");
  hashing_ = false;
  ++hash_seq_;
  b->hashed = true;
  Release(*b);
  changes_.Changed();
}

std::string_view Lane::PieceBytes(const Buffer& b, uint32_t index) const {
  // The window is the tail copied in front of the read and the read itself.
  const auto* window = reinterpret_cast<const char*>(b.data - b.tail);
  const PieceSpan span = PieceAt(b.plan, b.tail + b.n, overlap_, index);
  return std::string_view(window + span.start, span.length);
}

bool Lane::NextPiece(Piece& piece) {
  Buffer* earliest = nullptr;
  for (Buffer& b : buffers_) {
    if (b.state != State::kFilled || b.next_piece == b.plan.pieces) continue;
    if (b.seq > found_seq_ || !match_error_.ok()) {
      // It can no longer decide: what nobody took yet is not needed.
      b.done_pieces += b.plan.pieces - b.next_piece;
      b.next_piece = b.plan.pieces;
      Release(b);
      continue;
    }
    if (earliest == nullptr || b.seq < earliest->seq) earliest = &b;
  }
  if (earliest == nullptr) return false;
  piece = Piece{earliest, earliest->next_piece++};
  return true;
}

void Lane::Release(Buffer& b) {
  if (b.state == State::kFilled && b.hashed && b.done_pieces == b.plan.pieces) b.state = State::kFree;
}

void Lane::PieceDone(Piece piece, const Result<uint32_t>& found) {
  Buffer& b = *piece.buffer;
  if (!found.ok()) {
    if (match_error_.ok()) match_error_ = found.error();
  } else if (*found < b.best) {
    b.best = *found;
  }
  if (++b.done_pieces == b.plan.pieces && b.best != Matcher::kNone && b.seq < found_seq_) {
    found_seq_ = b.seq;
    found_pattern_ = b.best;
  }
  Release(b);
}

void Lane::Match(Piece piece, Who who) {
  if (who == kHelper) {
    helper_piece_ = piece;
    helper_piece_dropped_ = false;
  }
  const std::string_view bytes = PieceBytes(*piece.buffer, piece.index);
  mu_.unlock();
  if (who == kHelper && helper_stall_.count() > 0) std::this_thread::sleep_for(helper_stall_);
  auto found = matcher_->FirstPattern(bytes, scratch_[who]);
  mu_.lock();
  bool wanted = true;
  if (who == kHelper) {
    wanted = !helper_piece_dropped_;
    helper_piece_ = Piece{};
    helper_piece_dropped_ = false;
  }
  if (wanted) PieceDone(piece, found);
  changes_.Changed();
}

unsigned char* Lane::NextBuffer() {
  SpinGuard lock(mu_);
  for (;;) {
    for (Buffer& b : buffers_) {
      if (Reusable(b)) {
        current_ = &b;
        break;
      }
    }
    if (current_ != nullptr) break;
    Piece piece;
    if (NextPiece(piece)) {
      Match(piece, kCaller);
    } else if (HashReady()) {
      Hash();
    } else {
      Wait();
    }
  }
  current_->state = State::kCurrent;
  lock.Unlock();
  // The window starts with the end of the previous one.
  std::memcpy(current_->data - tail_len_, tail_.data(), tail_len_);
  current_->tail = tail_len_;
  return current_->data;
}

void Lane::Publish(size_t n) {
  Buffer& b = *current_;
  current_ = nullptr;
  b.n = n;
  const size_t length = b.tail + n;
  if (overlap_ > 0) {
    // The next window's start: the last `overlap` bytes of this one.
    const size_t keep = std::min(overlap_, length);
    std::memcpy(tail_.data(), b.data + n - keep, keep);
    tail_len_ = keep;
  }
  SpinGuard lock(mu_);
  b.seq = read_seq_++;
  b.hashed = false;
  b.best = Matcher::kNone;
  b.next_piece = b.done_pieces = 0;
  // Without patterns there is nothing to search: no pieces.
  b.plan = matcher_ == nullptr ? PiecePlan{} : PlanPieces(length, overlap_, helper_on_);
  b.state = State::kFilled;
  if (helper_on_) {
    changes_.Changed();
    return;
  }
  // Alone: hash and match now, while the bytes are still in the cache.
  while (HashReady()) Hash();
  Piece piece;
  while (NextPiece(piece)) Match(piece, kCaller);
}

Error Lane::Finish(Digest& digest, uint32_t& first_pattern) {
  {
    SpinGuard lock(mu_);
    for (;;) {
      Piece piece;
      if (NextPiece(piece)) {
        Match(piece, kCaller);
        continue;
      }
      if (HashReady()) {
        Hash();
        continue;
      }
      if (hashing_) {  // the helper hashes the last windows
        Wait();
        continue;
      }
      const Piece busy = helper_piece_;
      if (busy.buffer == nullptr || helper_piece_dropped_) break;
      if (busy.buffer->seq > found_seq_) {
        // Its answer can no longer decide.
        helper_piece_dropped_ = true;
        PieceDone(busy, Result<uint32_t>(Matcher::kNone));
        continue;
      }
      const uint64_t seen = changes_.Seen();
      lock.Unlock();
      const bool moved = changes_.SpinFor(seen, kTakeOver);
      lock.Lock();
      if (moved || helper_piece_.buffer != busy.buffer || helper_piece_.index != busy.index) continue;
      // The helper is slow to finish (it may have lost its core): search the piece here
      // too. Both only read it; the helper lets go of the buffer when it is done.
      helper_piece_dropped_ = true;
      Match(busy, kCaller);
    }
    EndPass();
    if (!match_error_.ok()) return match_error_;
    first_pattern = found_pattern_;
  }
  if (!md_->Finish(digest)) {
    return Error::Message("finish SHA-256");
  }
  return Error();
}

void Lane::Abort() {
  SpinGuard lock(mu_);
  EndPass();
}

void Lane::EndPass() {
  helper_on_ = false;
  // The hash state is the pass's own: let a hash in progress end before anything else
  // may start one.
  while (hashing_) Wait();
  // Windows are dropped; a piece the helper still searches keeps its buffer until the
  // helper lets go, and its answer is ignored.
  for (Buffer& b : buffers_) b.state = State::kFree;
  if (helper_piece_.buffer != nullptr) helper_piece_dropped_ = true;
  current_ = nullptr;
  in_pass_ = false;
  changes_.Changed();
}

void Lane::HelperLoop() {
  SpinGuard lock(mu_);
  for (;;) {
    if (shutdown_) return;
    Piece piece;
    if (helper_on_ && HashReady()) {
      Hash();
    } else if (helper_on_ && NextPiece(piece)) {
      Match(piece, kHelper);
    } else {
      Wait();
    }
  }
}

}  // namespace kesto::engine
