// The status line a service manager shows for the agent: truthful, short, one line.

#include "agent/status.h"

#include <gtest/gtest.h>

namespace kesto::agent {
namespace {

Time At(int64_t unix_seconds) { return Time::FromUnix(unix_seconds, 0, 0); }

// 2027-01-03T03:13:00Z and some times around it.
constexpr int64_t kNow = 1798945980;

TEST(StatusLine, SaysWhatProtectionRestsOn) {
  ProtectionStatus::Scan clean{At(kNow - 60), 1024, 1, 0, ""};
  ProtectionStatus::Definitions valid{42, At(kNow + 7 * 86400)};
  struct Case {
    std::string name;
    ProtectionStatus status;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing known yet", {}, "protecting; first scan running"});
  {
    ProtectionStatus s;
    s.last_scan = clean;
    s.definitions = valid;
    s.last_update = ProtectionStatus::Update{At(kNow - 180), "server rejected /v1/definitions: HTTP 503"};
    cases.push_back(
        {"the example", s,
         "protecting; last scan 03:12 UTC: 1,024 files, 1 detection, 0 errors; definitions 42 valid "
         "until 2027-01-10; last update 03:10 UTC failed: server rejected /v1/definitions: HTTP 503"});
  }
  {
    ProtectionStatus s;
    s.last_scan = ProtectionStatus::Scan{At(kNow), 1, 2, 3, ""};
    s.definitions = ProtectionStatus::Definitions{7, At(kNow)};
    s.last_update = ProtectionStatus::Update{At(kNow), ""};
    cases.push_back({"singular, plural, expired at this very second, applied", s,
                     "protecting; last scan 03:13 UTC: 1 file, 2 detections, 3 errors; definitions 7 expired "
                     "2027-01-03; last update 03:13 UTC applied"});
  }
  {
    ProtectionStatus s;
    s.last_scan = ProtectionStatus::Scan{At(kNow), 0, 0, 0, "load definitions: definitions expired"};
    cases.push_back({"a failed scan", s,
                     "protecting; last scan 03:13 UTC failed: load definitions: definitions expired"});
  }
  {
    ProtectionStatus s;
    s.last_scan = clean;
    s.last_update = ProtectionStatus::Update{
        At(kNow), "GET https://srv.test/v1/definitions: proxy http://ops:s3cret@proxy.test:3128\nFORGED=1"};
    cases.push_back(
        {"credentials masked, line breaks escaped", s,
         "protecting; last scan 03:12 UTC: 1,024 files, 1 detection, 0 errors; last update 03:13 UTC "
         "failed: GET https://srv.test/v1/definitions: proxy http://***@proxy.test:3128\\nFORGED=1"});
  }
  {
    ProtectionStatus s;
    s.last_scan = clean;
    s.integrity_failure = "executable does not match the signed release";
    s.upload_failure = "server rejected /v1/events: HTTP 502";
    cases.push_back({"a failing executable check and upload", s,
                     "protecting; last scan 03:12 UTC: 1,024 files, 1 detection, 0 errors; executable check "
                     "failed: executable does not match the signed release; event upload failed: server "
                     "rejected /v1/events: HTTP 502"});
  }
  {
    ProtectionStatus s;
    s.last_scan = clean;
    s.more = {"real-time protection on; 12 scanned, 0 refused, 0 dropped"};
    cases.push_back(
        {"further parts at the end", s,
         "protecting; last scan 03:12 UTC: 1,024 files, 1 detection, 0 errors; real-time protection "
         "on; 12 scanned, 0 refused, 0 dropped"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.status, At(kNow)), c.line);
  }
}

TEST(StatusLine, StaysBoundedWhateverTheReasons) {
  ProtectionStatus s;
  s.last_scan = ProtectionStatus::Scan{At(kNow), 0, 0, 0, std::string(5000, 'x')};
  s.last_update = ProtectionStatus::Update{At(kNow), "ошибка " + std::string(5000, 'y')};
  s.more = {std::string(5000, 'z'), "д" + std::string(1000, 'w')};
  const std::string line = StatusLine(s, At(kNow));
  EXPECT_LE(line.size(), kMaxStatusBytes);
  EXPECT_TRUE(line.ends_with("...")) << line;
  EXPECT_NE(line.find("failed: " + std::string(kMaxReasonBytes - 3, 'x') + "...; last update"),
            std::string::npos)
      << "each reason is cut on its own first";
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // A cut never splits a character.
  ProtectionStatus cyrillic;
  cyrillic.last_update = ProtectionStatus::Update{At(kNow), std::string(200, '\xd0')};
  for (size_t pad = 0; pad < 4; ++pad) {
    SCOPED_TRACE(pad);
    cyrillic.last_update->failure = std::string(pad, 'a');
    for (int i = 0; i < 100; ++i) cyrillic.last_update->failure += "ж";
    const std::string reason_line = StatusLine(cyrillic, At(kNow));
    const size_t cut = reason_line.rfind("...");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(reason_line[cut - 1]), 0xd0u) << "half a character before the cut";
  }
}

}  // namespace
}  // namespace kesto::agent
