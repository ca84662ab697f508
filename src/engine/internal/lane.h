#pragma once
// One file's pass through a small fixed set of read buffers, shared by the scanning thread
// and one helper thread.
//
// The scanning thread reads, each read into its own buffer preceded in memory by the bytes
// before it that the window rule needs, so that the buffer holds that read's whole window.
// Two kinds of work then wait on the filled buffers:
//   - hashing, which must follow the file's order: one window after the other, by one
//     thread at a time;
//   - matching, where every window stands alone, and so do pieces of a window: a window is
//     searched as consecutive pieces that overlap by the longest pattern's length minus
//     one, so that every occurrence lies wholly inside one piece, and the window's answer
//     is the smallest pattern index over its pieces.
// Both threads take whatever work is ready. The helper prefers hashing, the scanning
// thread reading and then matching, so that on a file that hashes slower than it matches
// the hash never waits for matching, and on one that matches slower both threads match.
// A buffer is read into again only when it has been hashed and all its pieces searched.
//
// The scanning thread does not wait long for a piece the helper has taken: after a short
// while it searches the piece itself (the helper may have lost its core); the buffer stays
// the helper's until it lets go, and its answer is simply not needed any more. Memory is
// the buffers and nothing else, whatever the file's size.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "engine/internal/matcher.h"
#include "engine/internal/pieces.h"
#include "engine/internal/rules.h"
#include "engine/internal/thread_annotations.h"
#include "engine/internal/waiter.h"
#include "secure/crypto.h"

namespace kesto::engine {

class Lane {
 public:
  // Four reads in flight, plus one buffer that the helper may still be reading after the
  // scanning thread took its piece over.
  static constexpr size_t kBuffers = 5;
  // Room in front of each buffer's bytes for the end of the previous window; at least the
  // longest allowed pattern minus one.
  static constexpr size_t kHeadroom = 1'024;

  // matcher may be null (no patterns); overlap is the longest pattern minus one;
  // helper_stall is for tests (see Tuning).
  static Result<std::unique_ptr<Lane>> Create(const Matcher* matcher,
                                              const secure::crypto::Sha256Algorithm* sha256, size_t overlap,
                                              std::chrono::microseconds helper_stall);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Starts one file's pass; with use_helper the helper thread shares the work (it is
  // started on first use; when it cannot be started, the pass runs on the caller alone).
  Error Begin(bool use_helper);
  // Returns the buffer for the next read, of kReadBytes bytes, once one is free; the
  // caller works on ready windows while it waits.
  unsigned char* NextBuffer();
  // Hands over the n > 0 bytes just read into the buffer of NextBuffer.
  void Publish(size_t n);
  // After the end of the file: completes the hashing and the matching of every window
  // that can still decide, and ends the pass. first_pattern is the answer of the first
  // window with a match, or kNone.
  Error Finish(Digest& digest, uint32_t& first_pattern);
  // Ends the pass without completing it.
  void Abort();

  bool in_pass() const { return in_pass_; }

 private:
  enum class State {
    kFree,     // may be read into (unless the helper still reads it)
    kCurrent,  // being read into by the scanning thread
    kFilled,   // holds a window not yet hashed or not yet searched
  };
  // One read buffer. The bookkeeping (state and everything after it) is guarded by the
  // lane's mu_, as part of buffers_. The bytes, tail and n are written by the scanning
  // thread alone while the buffer is kCurrent, which no other thread touches, and only
  // read once Publish has made it kFilled under mu_ (which orders the writes before).
  struct Buffer {
    unsigned char* data = nullptr;  // kReadBytes bytes, kHeadroom bytes of room before; fixed
    size_t tail = 0;                // bytes of the previous window copied in front of data
    size_t n = 0;                   // bytes read
    uint64_t seq = 0;               // which read of the pass
    State state = State::kFree;
    bool hashed = false;
    PiecePlan plan;                  // how the window is cut into pieces (engine/internal/pieces.h)
    uint32_t next_piece = 0;         // the first piece nobody took yet
    uint32_t done_pieces = 0;        // pieces searched (or no longer needed)
    uint32_t best = Matcher::kNone;  // the smallest pattern index found so far
  };
  // One piece of one window.
  struct Piece {
    Buffer* buffer = nullptr;
    uint32_t index = 0;
  };
  struct FreeAligned {
    void operator()(unsigned char* p) const;
  };
  enum Who { kCaller = 0, kHelper = 1 };

  Lane(const Matcher* matcher, size_t overlap, std::chrono::microseconds helper_stall);

  bool HashReady() const REQUIRES(mu_);
  // Hashes the next window (letting go of mu_ meanwhile).
  void Hash() REQUIRES(mu_);
  // The earliest piece nobody took yet of a window that can still decide; windows that
  // can no longer decide give up their pieces on the way.
  bool NextPiece(Piece& piece) REQUIRES(mu_);
  // Searches the piece (letting go of mu_ meanwhile) and records the answer.
  void Match(Piece piece, Who who) REQUIRES(mu_);
  void PieceDone(Piece piece, const Result<uint32_t>& found) REQUIRES(mu_);
  void Release(Buffer& b) REQUIRES(mu_);
  bool Reusable(const Buffer& b) const REQUIRES(mu_) {
    return b.state == State::kFree && helper_piece_.buffer != &b;
  }
  std::string_view PieceBytes(const Buffer& b, uint32_t index) const;
  // Waits for the other thread to change something (letting go of mu_ meanwhile).
  void Wait() REQUIRES(mu_);
  void EndPass() REQUIRES(mu_);
  void HelperLoop() EXCLUDES(mu_);

  // Fixed at construction.
  const Matcher* const matcher_;
  const size_t overlap_;
  const std::chrono::microseconds helper_stall_;
  const std::unique_ptr<unsigned char[], FreeAligned> memory_;
  // The read buffers, each with its room in front, in memory_.
  std::array<Buffer, kBuffers> buffers_ GUARDED_BY(mu_);
  // Made in Create; afterwards scratch_[kCaller] is the scanning thread's and
  // scratch_[kHelper] the helper thread's.
  std::array<Matcher::Scratch, 2> scratch_;
  // The pass's SHA-256 state: used by the one thread whose turn it is to hash (hashing_,
  // under mu_, says that someone's is), and by the scanning thread in Begin and after
  // Finish has waited for every hash to end.
  std::optional<secure::crypto::Sha256Context> md_;

  // The scanning thread's own: the end of the last window, the buffer being read into,
  // and whether a pass is under way.
  std::array<unsigned char, kHeadroom> tail_{};
  size_t tail_len_ = 0;
  Buffer* current_ = nullptr;
  bool in_pass_ = false;

  // The lock, and the change counter that waiters watch without it, each on its own cache
  // line so that a spinning thread does not slow down the one that works.
  alignas(64) mutable SpinLock mu_;
  ChangeWaiter changes_;
  alignas(64) bool helper_on_ GUARDED_BY(mu_) = false;  // the helper may take work of this pass
  bool shutdown_ GUARDED_BY(mu_) = false;               // the lane is being destroyed: the helper ends
  bool hashing_ GUARDED_BY(mu_) = false;                // one thread hashes the window hash_seq_
  Piece helper_piece_ GUARDED_BY(mu_);                  // the piece the helper searches, if any
  bool helper_piece_dropped_ GUARDED_BY(mu_) = false;   // ...and whose answer is no longer wanted
  uint64_t read_seq_ GUARDED_BY(mu_) = 0;               // reads handed over in this pass
  uint64_t hash_seq_ GUARDED_BY(mu_) = 0;               // reads hashed
  uint64_t found_seq_ GUARDED_BY(mu_) = UINT64_MAX;     // the first read whose window matched
  uint32_t found_pattern_ GUARDED_BY(mu_) = Matcher::kNone;
  Error match_error_ GUARDED_BY(mu_);
  // The helper thread, started by the scanning thread in its first shared pass and joined
  // by the destructor; it runs HelperLoop.
  std::thread helper_;
};

}  // namespace kesto::engine
