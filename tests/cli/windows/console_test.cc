// The console's side of the standard streams: UTF-8 text reaches it as UTF-16, whole
// characters only, at each line and flush. Wine without a display has no console to write
// to, so the text is taken where WriteConsoleW would receive it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/internal/console_buffer.h"

namespace kesto::cli {
namespace {

struct Recorded {
  std::vector<std::wstring> pieces;
  std::wstring Whole() const {
    std::wstring whole;
    for (const auto& piece : pieces) whole += piece;
    return whole;
  }
};

ConsoleBuffer::Writer RecordInto(Recorded& recorded, bool accept = true) {
  return [&recorded, accept](std::wstring_view text) {
    recorded.pieces.emplace_back(text);
    return accept;
  };
}

TEST(ConsoleBuffer, RussianTextArrivesAsUtf16AtEachLine) {
  Recorded recorded;
  {
    ConsoleBuffer buffer(RecordInto(recorded));
    std::ostream out(&buffer);
    out << "Kesto настроен\n";
    ASSERT_EQ(recorded.pieces.size(), 1u);
    EXPECT_EQ(recorded.pieces[0], L"Kesto \u043d\u0430\u0441\u0442\u0440\u043e\u0435\u043d\n");
    out << "без перевода строки";
    EXPECT_EQ(recorded.pieces.size(), 1u) << "held until a line, a flush or the end";
    out.flush();
    ASSERT_EQ(recorded.pieces.size(), 2u);
    EXPECT_EQ(recorded.pieces[1],
              L"\u0431\u0435\u0437 \u043f\u0435\u0440\u0435\u0432\u043e\u0434\u0430 "
              L"\u0441\u0442\u0440\u043e\u043a\u0438");
  }
  EXPECT_EQ(recorded.pieces.size(), 2u);
}

TEST(ConsoleBuffer, ACharacterSplitBetweenWritesIsHeldUntilWhole) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    std::wstring whole;
  };
  const std::vector<Case> cases = {
      {"two bytes", "\xd0", "\xaf\n", L"\u042f\n"},
      {"three bytes after one", "\xe2\x82", "\xac\n", L"\u20ac\n"},
      {"four bytes after three", "a\xf0\x9f\x98", "\x80\n", L"a\U0001F600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded;
    ConsoleBuffer buffer(RecordInto(recorded));
    std::ostream out(&buffer);
    out << c.first << std::flush;
    out << c.second << std::flush;
    EXPECT_EQ(recorded.Whole(), c.whole);
    for (const auto& piece : recorded.pieces) EXPECT_EQ(piece.find(L'\uFFFD'), std::wstring::npos);
  }
}

TEST(ConsoleBuffer, InvalidBytesAndATruncatedEndBecomeReplacementCharacters) {
  Recorded recorded;
  {
    ConsoleBuffer buffer(RecordInto(recorded));
    std::ostream out(&buffer);
    out << "a\xff"
           "b\n";
    out << "end\xd0";
  }
  EXPECT_EQ(recorded.Whole(), L"a\uFFFDb\nend\uFFFD");
}

TEST(ConsoleBuffer, ARefusingConsoleFailsTheStream) {
  Recorded recorded;
  ConsoleBuffer buffer(RecordInto(recorded, false));
  std::ostream out(&buffer);
  out << "line\n";
  EXPECT_TRUE(out.bad());
}

TEST(ConsoleBuffer, WholeCharactersStopsBeforeAnUnfinishedSequence) {
  struct Case {
    std::string text;
    size_t whole;
  };
  const std::vector<Case> cases = {
      {"", 0},         {"abc", 3},          {"a\xd0", 1},        {"a\xd0\xaf", 3},
      {"\xe2\x82", 0}, {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4},
      {"\x80\x80", 2}, {"a\xff", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(WholeCharacters(c.text), c.whole);
  }
}

}  // namespace
}  // namespace kesto::cli
