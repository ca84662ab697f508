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

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "engine/matcher.h"
#include "engine/rules.h"

namespace kesto::engine {

// A lock for the lane's bookkeeping, whose critical sections are a few dozen instructions
// and never block: a waiter spins instead of going to sleep in the kernel, which would
// cost two system calls and a trip through the scheduler per hand-over.
class SpinLock {
 public:
  void lock();
  bool try_lock() { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class Lane {
 public:
  // Four reads in flight, plus one buffer that the helper may still be reading after the
  // scanning thread took its piece over.
  static constexpr size_t kBuffers = 5;
  // Room in front of each buffer's bytes for the end of the previous window; at least the
  // longest allowed pattern minus one.
  static constexpr size_t kHeadroom = 1'024;
  // The length of a piece of a window, before the overlap with the next piece: a quarter
  // of the window, between these bounds (and at least four times the overlap), so that
  // even a small file's single window is shared by both threads.
  static constexpr size_t kMaxPiece = 16 * 1024;
  static constexpr size_t kMinPiece = 2 * 1024;

  // matcher may be null (no patterns); overlap is the longest pattern minus one;
  // helper_stall is for tests (see Tuning).
  static Result<std::unique_ptr<Lane>> Create(const Matcher* matcher, const EVP_MD* sha256, size_t overlap,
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
  struct Buffer {
    unsigned char* data = nullptr;  // kReadBytes bytes, kHeadroom bytes of room before
    size_t tail = 0;                // bytes of the previous window copied in front of data
    size_t n = 0;                   // bytes read
    uint64_t seq = 0;               // which read of the pass
    State state = State::kFree;
    bool hashed = false;
    size_t piece_size = 0;     // the length of a piece before its overlap
    uint32_t pieces = 0;       // how many pieces the window is searched in
    uint32_t next_piece = 0;   // the first piece nobody took yet
    uint32_t done_pieces = 0;  // pieces searched (or no longer needed)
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

  Lane(const Matcher* matcher, const EVP_MD* sha256, size_t overlap, std::chrono::microseconds helper_stall);

  // All with mu_ held.
  bool HashReady() const;
  // Hashes the next window (taking the lock off meanwhile).
  void Hash(std::unique_lock<SpinLock>& lock);
  // The earliest piece nobody took yet of a window that can still decide; windows that
  // can no longer decide give up their pieces on the way.
  bool NextPiece(Piece& piece);
  // Searches the piece (taking the lock off meanwhile) and records the answer.
  void Match(std::unique_lock<SpinLock>& lock, Piece piece, Who who);
  void PieceDone(Piece piece, const Result<uint32_t>& found);
  void Release(Buffer& b);
  bool Reusable(const Buffer& b) const { return b.state == State::kFree && helper_piece_.buffer != &b; }
  std::string_view PieceBytes(const Buffer& b, uint32_t index) const;
  // Waits for the other thread to change something: spins briefly, then sleeps.
  void Wait(std::unique_lock<SpinLock>& lock);
  void EndPass(std::unique_lock<SpinLock>& lock);
  void HelperLoop();
  // Marks a change of the shared state; wakes a sleeping thread.
  void Changed();

  const Matcher* matcher_;
  const EVP_MD* sha256_;
  const size_t overlap_;
  const std::chrono::microseconds helper_stall_;
  std::unique_ptr<unsigned char[], FreeAligned> memory_;
  std::array<Buffer, kBuffers> buffers_;
  std::array<Matcher::Scratch, 2> scratch_;  // by Who
  EVP_MD_CTX* md_ = nullptr;
  // The scanning thread's own state: the end of the last window and the current buffer.
  std::array<unsigned char, kHeadroom> tail_{};
  size_t tail_len_ = 0;
  Buffer* current_ = nullptr;
  bool in_pass_ = false;

  // The lock, and the counter that waiters watch without it, each on its own cache line
  // so that a spinning thread does not slow down the one that works.
  alignas(64) SpinLock mu_;
  alignas(64) std::atomic<uint64_t> version_{0};
  std::atomic<int> sleepers_{0};
  alignas(64) bool helper_on_ = false;  // the helper may take work of this pass
  bool shutdown_ = false;
  bool hashing_ = false;  // one thread hashes the window hash_seq_
  Piece helper_piece_;              // the piece the helper searches, if any
  bool helper_piece_dropped_ = false;  // ...and whose answer is no longer wanted
  uint64_t read_seq_ = 0;   // reads handed over in this pass
  uint64_t hash_seq_ = 0;   // reads hashed
  uint64_t found_seq_ = UINT64_MAX;  // the first read whose window matched
  uint32_t found_pattern_ = Matcher::kNone;
  Error match_error_;
  std::thread helper_;
};

}  // namespace kesto::engine
