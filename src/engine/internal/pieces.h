#pragma once
// How a window is cut into pieces that two threads search independently.
//
// A window of `length` bytes is searched as consecutive pieces: piece i starts at
// i * piece_size and runs overlap bytes past the next piece's start (the last piece runs
// to the window's end). overlap is the longest pattern's length minus one, so an
// occurrence, at most overlap + 1 bytes long, lies wholly inside the piece in which it
// starts, and no piece reaches outside the window: the patterns found in the pieces
// together are exactly those in the window. Every piece but the last starts within the
// window's first length - overlap bytes, so that no piece is wholly inside its neighbour's
// overlap.
//
// Pure arithmetic, tested on its own (tests/engine/pieces_test.cc): the matcher's answers
// rest on it.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kesto::engine {

struct PiecePlan {
  size_t piece_size = 0;  // the length of a piece before its overlap
  uint32_t pieces = 0;    // how many pieces the window is searched in
};

// The bounds of a shared window's piece length: a quarter of the window, between these
// (and at least four times the overlap), so that even a small file's single window is
// shared by both threads.
inline constexpr size_t kMaxPiece = 16 * 1024;
inline constexpr size_t kMinPiece = 2 * 1024;

// The pieces of a window of length bytes. Shared by two threads: enough pieces of a
// quarter of the window (within the bounds above) that each starts within the first
// length - overlap bytes; alone: the whole window as one piece. An empty window is one
// empty piece. REQUIRES: 4 * overlap <= kMaxPiece (patterns are at most 1,024 bytes).
constexpr PiecePlan PlanPieces(size_t length, size_t overlap, bool shared) {
  if (!shared) return PiecePlan{length, 1};
  const size_t span = length > overlap ? length - overlap : 1;
  const size_t size = std::clamp((span + 3) / 4, std::max(kMinPiece, 4 * overlap), kMaxPiece);
  return PiecePlan{size, static_cast<uint32_t>((span + size - 1) / size)};
}

// Where piece index of a window of length bytes lies: its first byte and its length.
struct PieceSpan {
  size_t start = 0;
  size_t length = 0;
};

// REQUIRES: index < plan.pieces.
constexpr PieceSpan PieceAt(const PiecePlan& plan, size_t length, size_t overlap, uint32_t index) {
  const size_t start = index * plan.piece_size;
  const size_t end = index + 1 == plan.pieces ? length : std::min(length, start + plan.piece_size + overlap);
  return PieceSpan{start, end - start};
}

}  // namespace kesto::engine
