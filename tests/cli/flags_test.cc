#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "listing.h"

namespace kesto::cli {
namespace {

using namespace std::chrono_literals;

// Builds the full text that a listing prints for one command. Only the first line depends on the
// command; the flags below it are shared and appear sorted by name.
std::string Usage(std::string_view command) {
  return "Usage of " + std::string(command) + ":\n" + std::string(kListing);
}

// Everything one parse produces. It owns its strings, so it stays valid after the flag set and the
// stream that produced it are gone.
struct Parsed {
  Options options;
  Error error;
  std::vector<std::string> rest;
  std::string output;
};

Parsed ParseShared(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream out;
  FlagSet flags("scan", out);
  // The flags are tied to the fields of p.options, so Parse writes the values straight into the
  // result. This has to come before Parse, which would otherwise report each flag as not defined.
  DefineFlags(flags, p.options);
  p.error = flags.Parse(args);
  // Read after Parse, which decides where the flags end. It is stored in p because flags goes away
  // when this function returns.
  p.rest = flags.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSet, DefaultsOfTheSharedFlags) {
  Parsed p = ParseShared({});
  ASSERT_TRUE(p.error.ok()) << p.error.text();
  EXPECT_EQ(p.options.data, KESTO_DEFAULT_DATA_DIR);
  EXPECT_EQ(DefaultDataDirectory(), KESTO_DEFAULT_DATA_DIR) << "the build's setting is the default";
  EXPECT_EQ(p.options.server, "https://updates.kesto.invalid");
  EXPECT_FALSE(p.options.quarantine);
  EXPECT_EQ(p.options.clamd, "");
  EXPECT_EQ(p.options.listen, "127.0.0.1:18097");
  EXPECT_EQ(p.options.interval, 15min);
  EXPECT_EQ(p.options.update_interval, 1h);
  EXPECT_FALSE(p.options.apply_network);
  EXPECT_FALSE(p.options.require_signed_binary);
  EXPECT_FALSE(p.options.on_access);
  EXPECT_TRUE(p.options.output.empty() && p.options.id.empty() && p.options.permit.empty() &&
              p.options.action.empty() && p.options.request_id.empty());
  EXPECT_TRUE(p.options.paths.empty());
  EXPECT_TRUE(p.rest.empty());
  EXPECT_EQ(p.output, "");
}

TEST(FlagSet, AcceptsTheSyntaxUsersType) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-data", "X"}, [](const Options& o) { EXPECT_EQ(o.data, "X"); }, {}},
      {{"--data", "X"}, [](const Options& o) { EXPECT_EQ(o.data, "X"); }, {}},
      {{"--data=C:\\state"}, [](const Options& o) { EXPECT_EQ(o.data, "C:\\state"); }, {}},
      {{"-data=a=b"}, [](const Options& o) { EXPECT_EQ(o.data, "a=b"); }, {}},
      {{"--data="}, [](const Options& o) { EXPECT_EQ(o.data, ""); }, {}},
      {{"--data", ""}, [](const Options& o) { EXPECT_EQ(o.data, ""); }, {}},
      // A value that looks like a flag is still the value.
      {{"--data", "--quarantine"},
       [](const Options& o) {
         EXPECT_EQ(o.data, "--quarantine");
         EXPECT_FALSE(o.quarantine);
       },
       {}},
      {{"--data", "-"}, [](const Options& o) { EXPECT_EQ(o.data, "-"); }, {}},
      // The last occurrence of a plain flag wins.
      {{"--data", "a", "-data=b"}, [](const Options& o) { EXPECT_EQ(o.data, "b"); }, {}},
      {{"--quarantine"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"-quarantine"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"--quarantine=false"}, [](const Options& o) { EXPECT_FALSE(o.quarantine); }, {}},
      {{"--quarantine", "--quarantine=0"}, [](const Options& o) { EXPECT_FALSE(o.quarantine); }, {}},
      {{"--quarantine=T"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"--quarantine=True"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"--quarantine=TRUE"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"--quarantine=1"}, [](const Options& o) { EXPECT_TRUE(o.quarantine); }, {}},
      {{"--quarantine=F"}, [](const Options& o) { EXPECT_FALSE(o.quarantine); }, {}},
      // A boolean takes no separate value: "false" ends the flags.
      {{"--quarantine", "false", "--path", "a"},
       [](const Options& o) {
         EXPECT_TRUE(o.quarantine);
         EXPECT_TRUE(o.paths.empty());
       },
       {"false", "--path", "a"}},
      {{"--interval", "90s"}, [](const Options& o) { EXPECT_EQ(o.interval, 90s); }, {}},
      {{"--interval=1h30m"}, [](const Options& o) { EXPECT_EQ(o.interval, 90min); }, {}},
      {{"-update-interval", "1.5h"}, [](const Options& o) { EXPECT_EQ(o.update_interval, 90min); }, {}},
      {{"--interval=0"}, [](const Options& o) { EXPECT_EQ(o.interval, 0s); }, {}},
      {{"--on-access"}, [](const Options& o) { EXPECT_TRUE(o.on_access); }, {}},
      {{"-on-access=false"}, [](const Options& o) { EXPECT_FALSE(o.on_access); }, {}},
      {{"--interval=250ms"}, [](const Options& o) { EXPECT_EQ(o.interval, 250ms); }, {}},
      {{"--exclude", "/srv/cache", "--exclude=/home/*/.cache", "-exclude", "/**/*.iso"},
       [](const Options& o) {
         EXPECT_EQ(o.excludes, (std::vector<std::string>{"/srv/cache", "/home/*/.cache", "/**/*.iso"}));
       },
       {}},
      {{"--path", "C:\\a", "--path", "C:\\b", "-path=c"},
       [](const Options& o) {
         EXPECT_EQ(o.paths, (std::vector<std::string>{"C:\\a", "C:\\b", "c"}));
       },
       {}},
      {{"--apply-network", "--require-signed-binary", "--listen", "127.0.0.1:0", "--clamd", "/run/clamd.sock",
        "--output", "out", "--id", "abc", "--permit", "p.json", "--action", "stop", "--request-id", "r",
        "--server", "https://example.test"},
       [](const Options& o) {
         EXPECT_TRUE(o.apply_network);
         EXPECT_TRUE(o.require_signed_binary);
         EXPECT_EQ(o.listen, "127.0.0.1:0");
         EXPECT_EQ(o.clamd, "/run/clamd.sock");
         EXPECT_EQ(o.output, "out");
         EXPECT_EQ(o.id, "abc");
         EXPECT_EQ(o.permit, "p.json");
         EXPECT_EQ(o.action, "stop");
         EXPECT_EQ(o.request_id, "r");
         EXPECT_EQ(o.server, "https://example.test");
       },
       {}},
      // Parsing stops at the first non-flag, at a lone "-" and after "--".
      {{"C:\\dir"}, [](const Options&) {}, {"C:\\dir"}},
      {{"--quarantine", "x", "--data", "y"},
       [](const Options& o) { EXPECT_EQ(o.data, KESTO_DEFAULT_DATA_DIR); },
       {"x", "--data", "y"}},
      {{"-"}, [](const Options&) {}, {"-"}},
      {{"--quarantine", "-", "--data", "y"},
       [](const Options& o) { EXPECT_TRUE(o.quarantine); },
       {"-", "--data", "y"}},
      {{"--"}, [](const Options&) {}, {}},
      {{"--quarantine", "--", "--data", "y"},
       [](const Options& o) { EXPECT_EQ(o.data, KESTO_DEFAULT_DATA_DIR); },
       {"--data", "y"}},
      {{"--", "--"}, [](const Options&) {}, {"--"}},
      {{"--data", "--", "x"}, [](const Options& o) { EXPECT_EQ(o.data, "--"); }, {"x"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    Parsed p = ParseShared(c.args);
    ASSERT_TRUE(p.error.ok()) << p.error.text();
    c.check(p.options);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, ReportsErrorsWithTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--Data", "X"}, "flag provided but not defined: -Data"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---data", "X"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--data"}, "flag needs an argument: -data"},
      {{"--path"}, "flag needs an argument: -path"},
      {{"--quarantine", "--interval"}, "flag needs an argument: -interval"},
      {{"--quarantine=x"}, R"(invalid boolean value "x" for -quarantine: parse error)"},
      {{"--quarantine="}, R"(invalid boolean value "" for -quarantine: parse error)"},
      {{"--quarantine=yes"}, R"(invalid boolean value "yes" for -quarantine: parse error)"},
      {{"--path="}, R"(invalid value "" for flag -path: empty scan path)"},
      {{"--path", ""}, R"(invalid value "" for flag -path: empty scan path)"},
      {{"--path", "a", "--path="}, R"(invalid value "" for flag -path: empty scan path)"},
      {{"--exclude="}, R"(invalid value "" for flag -exclude: empty exclusion)"},
      {{"--exclude", "tmp"},
       R"(invalid value "tmp" for flag -exclude: exclusion tmp is not an absolute path or pattern)"},
      {{"--exclude", "/a", "--exclude=*.log"},
       R"(invalid value "*.log" for flag -exclude: exclusion *.log is not an absolute path or pattern)"},
      {{"--interval", "abc"}, R"(invalid value "abc" for flag -interval: parse error)"},
      {{"--interval=15"}, R"(invalid value "15" for flag -interval: parse error)"},
      {{"--update-interval=1d"}, R"(invalid value "1d" for flag -update-interval: parse error)"},
      {{"--interval=\"\n\xff"}, R"(invalid value "\"\n\xff" for flag -interval: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = ParseShared(c.args);
    ASSERT_FALSE(p.error.ok());
    EXPECT_EQ(p.error.text(), c.message);
    EXPECT_EQ(p.output, c.message + "\n" + Usage("scan"));
  }
}

TEST(FlagSet, HelpPrintsOnlyTheListing) {
  // A value attached to help does not matter, and -h is recognized after other flags too. In the
  // last case the run ends at -h, and the x after it causes no error of its own.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"--h"},
                                               {"-help"},
                                               {"--help"},
                                               {"-help=1"},
                                               {"--path", "a", "-h", "x"}}) {
    SCOPED_TRACE(args.front());
    Parsed p = ParseShared(args);
    // Compared by identity with the one shared help error, so callers can tell a help request from
    // other failures without reading its text.
    EXPECT_TRUE(p.error.Is(FlagSet::ErrHelp()));
    EXPECT_EQ(p.error.text(), "flag: help requested");
    EXPECT_EQ(p.output, Usage("scan"));
  }
}

TEST(FlagSet, ValueErrorsKeepTheirCause) {
  std::ostringstream out;
  std::vector<std::string> paths;
  PathsValue value(&paths);
  const Error direct = value.Set("");
  ASSERT_FALSE(direct.ok());

  FlagSet flags("scan", out);
  // The flag set takes ownership of the PathsValue, but the vector behind it stays with the test
  // and has to outlive the flag set.
  flags.Var(std::make_unique<PathsValue>(&paths), "path", "p");
  const std::vector<std::string> args{"--path="};
  const Error err = flags.Parse(args);
  // The two errors come from different PathsValue objects. Is compares identity and not text, so
  // this holds only if Set returns one shared error each time and the parser wraps it instead of
  // copying its text into a new one.
  EXPECT_TRUE(err.Is(direct)) << err.text();
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  bool h = false;
  FlagSet flags("x", out);
  // Once a flag named h is defined, -h sets it like any boolean and no longer asks for help; the
  // built-in meaning applies only while the name is free.
  flags.BoolVar(&h, "h", false, "a one-letter flag");
  const std::vector<std::string> args{"-h"};
  ASSERT_TRUE(flags.Parse(args).ok());
  EXPECT_TRUE(h);
  flags.Usage();
  // A one-letter boolean keeps its help text on its own line.
  EXPECT_EQ(out.str(), "Usage of x:\n  -h\ta one-letter flag\n");
}

TEST(FlagSet, ListingFormatsDefaultsByType) {
  std::ostringstream out;
  std::string text, empty;
  bool on = true;
  // Both durations start at zero, yet wait is listed with 1.5s, so the default given at definition
  // is what counts.
  std::chrono::nanoseconds zero{}, d{};
  std::vector<std::string> paths{"a", "b"};
  FlagSet flags("demo", out);
  // The flags are defined in a different order from the expected listing, which is sorted by name.
  // A string default is quoted and escaped, while durations, booleans and custom values are shown
  // bare. A default equal to the type's zero value, such as "" or 0s, is not shown. The line break
  // in this help text continues with the same indentation.
  flags.StringVar(&text, "name", "with \"quote\"", "a text\nover two lines");
  flags.StringVar(&empty, "empty", "", "no default shown");
  flags.BoolVar(&on, "on", true, "defaults to true");
  flags.DurationVar(&zero, "zero", 0s, "no default shown");
  flags.DurationVar(&d, "wait", 1500ms, "waits");
  // Var takes no separate default. The listing shows what the value already holds, here [a b].
  flags.Var(std::make_unique<PathsValue>(&paths), "list", "custom");
  flags.Usage();
  EXPECT_EQ(out.str(),
            "Usage of demo:\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -list value\n"
            "    \tcustom (default [a b])\n"
            "  -name string\n"
            "    \ta text\n"
            "    \tover two lines (default \"with \\\"quote\\\"\")\n"
            "  -on\n"
            "    \tdefaults to true (default true)\n"
            "  -wait duration\n"
            "    \twaits (default 1.5s)\n"
            "  -zero duration\n"
            "    \tno default shown\n");
}

TEST(PathsValue, AppendsNonEmptyValuesInOrder) {
  std::vector<std::string> list;
  PathsValue paths(&list);
  EXPECT_EQ(paths.String(), "[]");
  EXPECT_TRUE(paths.Set("C:\\a").ok());
  EXPECT_EQ(paths.String(), "[C:\\a]");
  EXPECT_TRUE(paths.Set("b c").ok());
  // The elements are joined by single spaces, so "b c" cannot be told from two entries. This form
  // is meant for reading; the vector itself keeps them apart, as the check on list below shows.
  EXPECT_EQ(paths.String(), "[C:\\a b c]");
  // A refused value leaves the list as it was, so it still holds two entries afterwards.
  const Error err = paths.Set("");
  EXPECT_EQ(err.text(), "empty scan path");
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\a", "b c"}));
  // This is the word the listing prints after the flag name, as in "-path value".
  EXPECT_EQ(paths.TypeName(), "value");
}

TEST(QuoteText, EscapesWhatWouldHideInAMessage) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},          // nor is an overlong form
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QuoteText(c.in), c.out);
  }
}

}  // namespace
}  // namespace kesto::cli
