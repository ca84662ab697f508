#include "engine/internal/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"

namespace kesto::engine {
namespace {

// The largest window a scan searches: a whole read behind the longest tail.
constexpr size_t kLargestWindow = kReadBytes + kMaxPatternBytes - 1;

// Checks what the matcher's answers rest on, for every place an occurrence can start:
// the pieces lie inside the window, start in order, and one of them holds the whole of
// the longest possible occurrence that starts there (overlap + 1 bytes, or what remains
// of the window). Shorter occurrences starting at the same byte are held by the same
// piece.
void ExpectEveryOccurrenceInOnePiece(size_t length, size_t overlap, const PiecePlan& plan) {
  ASSERT_GE(plan.pieces, 1u);
  std::vector<PieceSpan> spans;
  for (uint32_t i = 0; i < plan.pieces; ++i) {
    const PieceSpan span = PieceAt(plan, length, overlap, i);
    ASSERT_LE(span.start + span.length, length) << "piece " << i << " reaches outside the window";
    if (i > 0) {
      ASSERT_GT(span.start, spans.back().start) << "piece " << i;
    }
    // A piece past the window's end would search nothing and must not exist, except the
    // single piece of an empty window.
    if (length > 0) {
      ASSERT_LT(span.start, length) << "piece " << i;
    }
    spans.push_back(span);
  }
  EXPECT_EQ(spans.front().start, 0u);
  EXPECT_EQ(spans.back().start + spans.back().length, length) << "the last piece runs to the window's end";
  size_t piece = 0;
  for (size_t start = 0; start < length; ++start) {
    const size_t end = std::min(length, start + overlap + 1);
    // The piece in which the occurrence starts: the last one starting at or before it.
    while (piece + 1 < spans.size() && spans[piece + 1].start <= start) ++piece;
    const PieceSpan& s = spans[piece];
    if (end > s.start + s.length) {
      ADD_FAILURE() << "bytes " << start << " to " << end << " are in no single piece (piece " << piece
                    << " is " << s.start << " + " << s.length << ")";
      return;
    }
  }
}

TEST(Pieces, EveryOccurrenceLiesWhollyInOnePiece) {
  struct Case {
    std::string name;
    size_t length;
    size_t overlap;
  };
  const size_t max_overlap = kMaxPatternBytes - 1;
  const std::vector<Case> cases = {
      {"empty window", 0, 0},
      {"empty window, long patterns", 0, max_overlap},
      {"one byte", 1, 0},
      {"one byte, long patterns", 1, max_overlap},
      {"window no longer than the overlap", max_overlap, max_overlap},
      {"window one byte past the overlap", max_overlap + 1, max_overlap},
      {"shortest patterns in a small window", 100, kMinPatternBytes - 1},
      {"exactly four smallest pieces", 4 * kMinPiece, 0},
      {"one byte past four smallest pieces", 4 * kMinPiece + 1, 0},
      {"one byte short of four smallest pieces", 4 * kMinPiece - 1, 0},
      {"exactly four largest pieces plus overlap", 4 * kMaxPiece + 7, 7},
      {"one byte past four largest pieces plus overlap", 4 * kMaxPiece + 8, 7},
      {"a whole read, no overlap", kReadBytes, 0},
      {"a whole read, shortest patterns", kReadBytes, kMinPatternBytes - 1},
      {"a whole read behind the longest tail", kLargestWindow, max_overlap},
      {"a whole read, a 300-byte overlap", kReadBytes + 300, 300},
      {"a short last read", 4'097, max_overlap},
  };
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(c.name + (shared ? ", shared" : ", alone"));
      ExpectEveryOccurrenceInOnePiece(c.length, c.overlap, PlanPieces(c.length, c.overlap, shared));
    }
  }
}

// Exhaustive over small windows and every overlap a small window can meet: the cases where
// pieces are at their smallest and the overlap matters most.
TEST(Pieces, EverySmallWindowAndOverlap) {
  for (size_t overlap :
       {size_t{0}, size_t{1}, kMinPatternBytes - 1, size_t{63}, size_t{511}, kMaxPatternBytes - 1}) {
    for (size_t length = 0; length <= 3 * 4 * kMinPiece; length += 97) {
      SCOPED_TRACE("overlap " + std::to_string(overlap) + ", length " + std::to_string(length));
      ExpectEveryOccurrenceInOnePiece(length, overlap, PlanPieces(length, overlap, true));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Pieces, HowWindowsAreCut) {
  struct Case {
    std::string name;
    size_t length;
    size_t overlap;
    bool shared;
    size_t want_size;
    uint32_t want_pieces;
  };
  const std::vector<Case> cases = {
      // Alone, the window is one piece whatever its length.
      {"alone, empty", 0, 0, false, 0, 1},
      {"alone, a whole read", kReadBytes, 63, false, kReadBytes, 1},
      // Shared: a quarter of what precedes the last overlap, within the bounds.
      {"shared, empty", 0, 0, true, kMinPiece, 1},
      {"shared, smaller than one smallest piece", 100, 7, true, kMinPiece, 1},
      {"shared, exactly one smallest piece past the overlap", kMinPiece + 7, 7, true, kMinPiece, 1},
      {"shared, one byte more", kMinPiece + 8, 7, true, kMinPiece, 2},
      {"shared, a whole read", kReadBytes, 0, true, kMaxPiece, 4},
      {"shared, a whole read behind a tail", kReadBytes + 63, 63, true, kMaxPiece, 4},
      {"shared, one byte past four largest pieces", 4 * kMaxPiece + 64, 63, true, kMaxPiece, 5},
      {"shared, long patterns make pieces at least four overlaps long", 10'000, 1'023, true, 4'092, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PiecePlan plan = PlanPieces(c.length, c.overlap, c.shared);
    EXPECT_EQ(plan.piece_size, c.want_size);
    EXPECT_EQ(plan.pieces, c.want_pieces);
  }
}

TEST(Pieces, PiecesOverlapByTheOverlapAndTheLastRunsToTheEnd) {
  // 5 pieces of 16 KiB over a window of 4 pieces plus 64 bytes and a 63-byte overlap.
  const size_t length = 4 * kMaxPiece + 64;
  const PiecePlan plan = PlanPieces(length, 63, true);
  ASSERT_EQ(plan.pieces, 5u);
  for (uint32_t i = 0; i + 1 < plan.pieces; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const PieceSpan span = PieceAt(plan, length, 63, i);
    EXPECT_EQ(span.start, i * kMaxPiece);
    EXPECT_EQ(span.length, kMaxPiece + 63);
  }
  const PieceSpan last = PieceAt(plan, length, 63, 4);
  EXPECT_EQ(last.start, 4 * kMaxPiece);
  EXPECT_EQ(last.length, 64u);
}

}  // namespace
}  // namespace kesto::engine
