/*
 * Pins down which paths an exclusion covers, under POSIX and Windows rules alike.
 * Exclusions::Parse turns values into a set for one PathStyle, and Excluded then answers for a
 * path. Because the style is an argument, both sets of rules are tested on any machine. The tests
 * cover single values in a table, several values in one set, and values that Parse must refuse.
 */
#include "platform/exclusion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::platform {
namespace {

// One exclusion value, one path to test against it, and whether the path is covered; style applies
// to both strings.
struct Case {
  PathStyle style;
  std::string value;
  std::string path;
  bool excluded;
};

TEST(ExclusionsTest, MatchPathsAsEachPlatformsFileSystemsCompareThem) {
  constexpr PathStyle P = PathStyle::kPosix;
  constexpr PathStyle W = PathStyle::kWindows;
  const std::vector<Case> cases = {
      // An absolute path: that entry and everything under it, whole names only.
      {P, "/srv/cache", "/srv/cache", true},
      {P, "/srv/cache", "/srv/cache/a/b.bin", true},
      {P, "/srv/cache", "/srv/cache-old/a", false},
      {P, "/srv/cache", "/srv", false},
      {P, "/srv/cache/", "/srv/cache/a", true},  // trailing separator
      {P, "/srv//cache/./", "/srv/cache/a", true},
      {P, "/srv/x/../cache", "/srv/cache/a", true},
      {P, "/srv/cache", "/srv/cache/", true},
      {P, "/", "/anything/at/all", true},
      {P, "/srv/Cache", "/srv/cache", false},   // case counts on POSIX systems
      {P, "/srv\\cache", "/srv/cache", false},  // a backslash is part of a POSIX name
      {P, "/srv\\cache", "/srv\\cache/x", true},
      // "*" and "?" within one name.
      {P, "/home/*/.cache", "/home/ann/.cache/thumbs/1.png", true},
      {P, "/home/*/.cache", "/home/ann/sub/.cache", false},
      {P, "/var/log/*.gz", "/var/log/syslog.2.gz", true},
      {P, "/var/log/*.gz", "/var/log/old/syslog.2.gz", false},
      {P, "/var/log/syslog.?", "/var/log/syslog.1", true},
      {P, "/var/log/syslog.?", "/var/log/syslog.10", false},
      {P, "/data/ж?", "/data/жу", true},  // "?" is one character, not one byte
      // A byte that starts no valid UTF-8 sequence stands for itself: such names still
      // compare, and "?" takes it as one character.
      {P, "/data/\xff\xfe", "/data/\xff\xfe/x", true},
      {P, "/data/\xff\xfe", "/data/\xff\xfd/x", false},
      {P, "/data/a?b",
       "/data/a\xff"
       "b",
       true},
      {P, "/data/a?b",
       "/data/a\xc0\x80"
       "b",
       false},  // an overlong form is two bytes, not one character
      {P, "/data/*", "/data", false},
      // "**" across folders, none included.
      {P, "/**/node_modules", "/home/ann/app/node_modules/x.js", true},
      {P, "/**/node_modules", "/node_modules", true},
      {P, "/**/node_modules", "/home/ann/app/node_modules2/x.js", false},
      {P, "/srv/**/*.iso", "/srv/a/b/c/disk.iso", true},
      {P, "/srv/**/*.iso", "/srv/disk.iso", true},
      {P, "/srv/**/*.iso", "/opt/disk.iso", false},
      {P, "/srv/a**b", "/srv/a/b", false},  // within a name, "**" is "*"
      {P, "/srv/a**b", "/srv/axxb", true},
      // Windows: either separator, trailing ones, letters in any case.
      {W, "C:\\Temp", "C:\\Temp\\a.exe", true},
      {W, "C:\\Temp\\", "C:\\Temp\\a.exe", true},
      {W, "c:/temp/", "C:\\TEMP\\a.exe", true},
      {W, "C:\\Temp", "C:\\Temp2\\a.exe", false},
      {W, "C:\\Temp", "D:\\Temp\\a.exe", false},
      {W, "C:\\Users\\*\\AppData\\Local\\Temp", "C:\\Users\\Ann\\appdata\\local\\temp\\x.tmp", true},
      {W, "C:\\Данные", "c:\\данные\\отчёт.doc", true},
      {W, "C:\\Données", "C:\\DONNÉES\\x", true},
      {W, "C:\\Temp", "\\\\?\\C:\\Temp\\x", true},
      {W, "\\\\server\\share\\dir", "\\\\SERVER\\share\\Dir\\x", true},
      {W, "\\\\server\\share\\dir", "\\\\other\\share\\dir\\x", false},
      {W, "C:\\**\\*.log", "C:\\a\\b\\c.LOG", true},
      {W, "C:\\a/b", "C:\\a\\b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.style == P ? "posix " : "windows ") + c.value + " ~ " + c.path);
    // Each row gets a set holding its one value, so no other row can cause or hide a match.
    auto exclusions = Exclusions::Parse({c.value}, c.style);
    // Stops at a value that does not parse, since the next line reads the parsed set.
    ASSERT_TRUE(exclusions.ok()) << exclusions.error().text();
    EXPECT_EQ(exclusions->Excluded(c.path), c.excluded);
  }
}

TEST(ExclusionsTest, AnyValueOfTheSetExcludes) {
  auto exclusions = Exclusions::Parse({"/a", "/b/*.tmp"}, PathStyle::kPosix);
  ASSERT_TRUE(exclusions.ok());
  EXPECT_TRUE(exclusions->Excluded("/a/x"));
  EXPECT_TRUE(exclusions->Excluded("/b/x.tmp"));
  // The folder "/b" matches but the name does not end in ".tmp", and "/a" covers nothing under
  // "/b", so neither value applies.
  EXPECT_FALSE(exclusions->Excluded("/b/x.txt"));
  // A set built without Parse holds no values and excludes nothing.
  EXPECT_FALSE(Exclusions().Excluded("/a"));
  EXPECT_TRUE(Exclusions().empty());
}

TEST(ExclusionsTest, EmptyAndRelativeValuesAreRefused) {
  // On Windows "C:Temp" depends on the current folder of drive C and "\Temp" on the current drive,
  // so neither is absolute. "\\server" names a server without a share. The POSIX row "*.tmp" shows
  // that a pattern too has to start at the root.
  const std::vector<std::pair<PathStyle, std::string>> refused = {
      {PathStyle::kPosix, "relative/dir"}, {PathStyle::kPosix, "*.tmp"},
      {PathStyle::kPosix, "./x"},          {PathStyle::kWindows, "Temp"},
      {PathStyle::kWindows, "C:Temp"},     {PathStyle::kWindows, "\\Temp"},
      {PathStyle::kWindows, "/Temp"},      {PathStyle::kWindows, "\\\\server"},
  };
  for (const auto& [style, value] : refused) {
    SCOPED_TRACE(value);
    auto exclusions = Exclusions::Parse({value}, style);
    ASSERT_FALSE(exclusions.ok());
    // The message carries the value exactly as written, so a user can find it in the
    // configuration.
    EXPECT_EQ(exclusions.error().text(), "exclusion " + value + " is not an absolute path or pattern");
  }
  // An empty value gets its own message, as there would be nothing to show in the other one.
  auto empty = Exclusions::Parse({""}, PathStyle::kPosix);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "empty exclusion");
}

}  // namespace
}  // namespace kesto::platform
