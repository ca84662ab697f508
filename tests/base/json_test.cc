/*
 * Checks the JSON writer, the JSON reader and the escaping of control characters for log lines. A
 * struct takes part by having a JsonFields overload that ties key names to members; Encode and
 * Decode work from that list. The writer tests use the two structs defined here, the reader tests
 * mostly use the records from model/records.h. Expected output is compared byte for byte, so key
 * order, spacing and the form of escapes are part of what is fixed.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

#include "model/records.h"

namespace kesto {
namespace {

// A nested record whose list is left out when empty: Inner{"b", {}} is written as {"name":"b"}.
struct Inner {
  std::string name;
  std::vector<std::string> tags;
};
// The pointer parameter has no name and is not read; its type alone selects the overload. The
// order in the tuple is the order of the keys in the output.
constexpr auto JsonFields(const Inner*) {
  return std::tuple{json::Field{"name", &Inner::name}, json::Field{"tags", &Inner::tags, json::kOmitEmpty}};
}

// Holds the kinds of value the writer tests need. text and note are both strings, so that an empty
// one can be seen written as "" in one place and left out in the other.
struct Sample {
  std::string text;
  uint64_t count = 0;
  int64_t delta = 0;
  bool flag = false;
  Time when;
  json::Bytes blob;
  std::vector<Inner> items;
  std::map<std::string, int64_t> totals;
  std::string note;
};
// Only note has kOmitEmpty here, so the other eight keys appear even in a default Sample.
constexpr auto JsonFields(const Sample*) {
  return std::tuple{json::Field{"text", &Sample::text},
                    json::Field{"count", &Sample::count},
                    json::Field{"delta", &Sample::delta},
                    json::Field{"flag", &Sample::flag},
                    json::Field{"when", &Sample::when},
                    json::Field{"blob", &Sample::blob},
                    json::Field{"items", &Sample::items},
                    json::Field{"totals", &Sample::totals},
                    json::Field{"note", &Sample::note, json::kOmitEmpty}};
}

// WriteString puts its output into a string given by the caller; a fresh one for each call keeps
// the cases apart.
std::string Quoted(std::string_view text) {
  std::string out;
  json::WriteString(out, text);
  return out;
}

TEST(JSONWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\"\xD0\x9F\xD1\x80\xD0\xB8\""},  // valid Cyrillic stays as it is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(JSONWriter, CompactAndIndentedForms) {
  Sample s;
  s.text = "x";
  // The largest uint64_t, 2^64 - 1. A writer that went through a signed or floating-point type
  // would print something else.
  s.count = 18446744073709551615u;
  s.delta = -5;
  s.flag = true;
  s.when = *ParseRFC3339("2025-05-01T08:30:00.120Z");
  s.blob.data = "hi";
  s.items = {Inner{"a", {"t1", "t2"}}, Inner{"b", {}}};
  // Keys come out in the map's byte order, not in the order given here: Beta is first because
  // capital letters sort before small ones.
  s.totals = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
  auto compact = json::Encode(s);
  ASSERT_TRUE(compact.ok());
  // Shows several conversions at once: the fraction .120 shrinks to .12, the bytes "hi" become
  // aGk= in base64, and both the empty tags of b and the empty note are missing.
  EXPECT_EQ(*compact,
            R"({"text":"x","count":18446744073709551615,"delta":-5,"flag":true,)"
            R"("when":"2025-05-01T08:30:00.12Z","blob":"aGk=","items":[{"name":"a","tags":["t1","t2"]},)"
            R"({"name":"b"}],"totals":{"Beta":3,"alpha":2,"zeta":1}})");

  // A default Sample in the indented style: empty lists and maps stay on one line as [] and {},
  // and the unset time is written as the first moment of year 1.
  Sample empty;
  auto indented = json::Encode(empty, json::Style::kIndented);
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented,
            "{\n"
            "  \"text\": \"\",\n"
            "  \"count\": 0,\n"
            "  \"delta\": 0,\n"
            "  \"flag\": false,\n"
            "  \"when\": \"0001-01-01T00:00:00Z\",\n"
            "  \"blob\": \"\",\n"
            "  \"items\": [],\n"
            "  \"totals\": {}\n"
            "}");

  // Two spaces per level, counted from the outermost array: the tag "a" is three levels deep and
  // gets six.
  Inner nested{"n", {"a"}};
  EXPECT_EQ(*json::Encode(std::vector<Inner>{nested}, json::Style::kIndented),
            "[\n  {\n    \"name\": \"n\",\n    \"tags\": [\n      \"a\"\n    ]\n  }\n]");
}

TEST(JSONReader, NumbersOverTheirWholeRangeOnly) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // The limits are exact: 2^64 - 1 is read and 2^64 is refused. 1e3 is refused although its value
  // is whole, and so is a number inside quotes.
  const Case cases[] = {
      {R"({"sequence":18446744073709551615})", true},
      {R"({"sequence":0})", true},
      {R"({"sequence":18446744073709551616})", false},
      {R"({"sequence":-1})", false},
      {R"({"sequence":1.5})", false},
      {R"({"sequence":1e3})", false},
      {R"({"sequence":"1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    model::Definitions d;
    EXPECT_EQ(json::Decode(c.doc, d).ok(), c.ok);
  }
  // The same for a signed field: -2^63 fits, while +2^63 is one more than INT64_MAX.
  model::Artifact a;
  EXPECT_TRUE(json::Decode(R"({"size":-9223372036854775808})", a).ok());
  EXPECT_EQ(a.size, INT64_MIN);
  EXPECT_FALSE(json::Decode(R"({"size":9223372036854775808})", a).ok());
}

TEST(JSONReader, WrongTypeIsAnErrorButOtherFieldsAreFilled) {
  model::Definitions d;
  // Two values have the wrong type, sequence and the rule's name, and the error reports the one
  // that comes first in the document. Decoding goes on after it: hex follows the bad name in the
  // same object and is still filled, and the unknown key is skipped with all its nesting.
  Error err = json::Decode(
      R"({"sequence":-1,"created_at":"2030-01-01T03:00:00+03:00","rules":[{"id":"r1","name":7,"hex":"41"}],)"
      R"("blocked_domains":["a.example"],"unknown":{"deep":[1,2,3]}})",
      d);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "json: cannot unmarshal number -1 into field sequence of type uint64");
  // The refused value leaves the field at its default.
  EXPECT_EQ(d.sequence, 0u);
  EXPECT_EQ(d.created, *ParseRFC3339("2030-01-01T00:00:00Z"));
  ASSERT_EQ(d.rules.size(), 1u);
  EXPECT_EQ(d.rules[0].id, "r1");
  EXPECT_EQ(d.rules[0].hex, "41");
  EXPECT_EQ(d.blocked_domains, std::vector<std::string>{"a.example"});
}

TEST(JSONReader, AbsentAndNullListsAreEmptyAndMissingKeysLeaveZero) {
  // A missing key and an explicit null have the same result for rules, an empty list. Neither
  // document has an expiry time, so that field stays the zero time.
  for (const char* doc : {R"({"sequence":3})", R"({"sequence":3,"blocked_domains":null,"rules":null})"}) {
    SCOPED_TRACE(doc);
    model::Definitions d;
    d.blocked_domains = {"stale"};
    ASSERT_TRUE(json::Decode(doc, d).ok());
    EXPECT_EQ(d.sequence, 3u);
    EXPECT_TRUE(d.rules.empty());
    EXPECT_TRUE(d.expires.IsZero());
  }
  model::Definitions d;
  ASSERT_TRUE(json::Decode(R"({"blocked_domains":null})", d).ok());
  EXPECT_TRUE(d.blocked_domains.empty());
}

TEST(JSONReader, MalformedDocumentsAndWrongTopLevel) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Empty text, blank text and an object cut off before its closing brace share one message. A
  // top-level null is not an error, so its expected text is empty, whereas an array is a type
  // mismatch.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"sequence":1)", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    model::Definitions d;
    EXPECT_EQ(json::Decode(c.doc, d).text(), c.want);
  }
  model::Definitions d;
  // Stray text after a value and a trailing comma are both refused; only the failure is checked,
  // not the wording.
  EXPECT_FALSE(json::Decode(R"({"sequence":1} x)", d).ok());
  EXPECT_FALSE(json::Decode(R"({"sequence":1,})", d).ok());
}

TEST(JSONReader, BytesAreStrictPaddedBase64AndTextIsCleanedOfBrokenUTF8) {
  Sample s;
  // Four characters with padding decode to the two bytes of "hi". The same text without its = is
  // refused, and so is a character outside the base64 alphabet.
  ASSERT_TRUE(json::Decode(R"({"blob":"aGk="})", s).ok());
  EXPECT_EQ(s.blob.data, "hi");
  EXPECT_FALSE(json::Decode(R"({"blob":"aGk"})", s).ok());
  EXPECT_FALSE(json::Decode(R"({"blob":"a?k="})", s).ok());

  // A broken byte inside a string does not fail the document. FF is replaced by EF BF BD, which is
  // U+FFFD in UTF-8.
  ASSERT_TRUE(json::Decode("{\"text\":\"a\xFFz\"}", s).ok());
  EXPECT_EQ(s.text, "a\xEF\xBF\xBDz");
}

TEST(JSONReader, TimesCompareAsInstants) {
  model::Definitions a, b;
  ASSERT_TRUE(json::Decode(R"({"expires_at":"2030-01-01T03:00:00+03:00"})", a).ok());
  ASSERT_TRUE(json::Decode(R"({"expires_at":"2030-01-01T00:00:00Z"})", b).ok());
  // Equal although the offsets differ: 03:00 at +03:00 is midnight UTC.
  EXPECT_EQ(a.expires, b.expires);
  EXPECT_FALSE(json::Decode(R"({"expires_at":"2030-01-01"})", a).ok());
  EXPECT_FALSE(json::Decode(R"({"expires_at":17})", a).ok());
}

}  // namespace
}  // namespace kesto

namespace kesto::json {
namespace {

// Text for a log line: controls escaped as a JSON string writes them, the rest as it is.
TEST(EscapeControls, ControlsAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // Differs from the JSON string form in several ways: DEL is escaped here, while quotes,
  // backslashes and markup stay, and broken UTF-8 bytes pass through without a replacement. The
  // separators row is split into pieces because a hex escape would take the following letter b as
  // another digit.
  const Case cases[] = {
      {"plain", "example.test: blocked domain", "example.test: blocked domain"},
      {"a forged line", "x\nFORGED 2027-01-01T00:00:00Z agent stopped",
       "x\\nFORGED 2027-01-01T00:00:00Z agent stopped"},
      {"short forms", "a\rb\tc\bd\fe", "a\\rb\\tc\\bd\\fe"},
      {"other C0 and DEL", std::string("\x00\x1b[2J\x7f", 6), "\\u0000\\u001b[2J\\u007f"},
      {"C1 controls", "\xc2\x80 \xc2\x9b", "\\u0080 \\u009b"},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"backslashes, quotes and markup kept", R"(C:\Users\a "b" <c>&)", R"(C:\Users\a "b" <c>&)"},
      {"other characters kept", "файл \xc2\xa0 \xf0\x9f\x94\x92", "файл \xc2\xa0 \xf0\x9f\x94\x92"},
      {"invalid UTF-8 kept as bytes", "\xff\xc2", "\xff\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.in), c.out);
  }
}

}  // namespace
}  // namespace kesto::json
