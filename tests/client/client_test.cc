#include "client/client.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kesto::client {
namespace {

const char kOrigin[] = "server must be an HTTPS origin without credentials, path or query";
const char kLoopback[] = "HTTP allowed only on loopback; use HTTPS";

TEST(ValidateURL, OriginRules) {
  struct Case {
    const char* raw;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"https://updates.example.com:8443", ""},
      {"https://updates.example.com:8443/", ""},
      {"HTTPS://updates.example.com", ""},
      {"https://[2001:db8::1]:443", ""},
      {"https://updates.example.com:8443/v1", kOrigin},
      {"https://updates.example.com//", kOrigin},
      {"https://user:secret@updates.example.com", kOrigin},
      {"https://@updates.example.com", kOrigin},
      {"https://updates.example.com?x=1", kOrigin},
      {"https://updates.example.com?", kOrigin},
      {"https://updates.example.com#top", kOrigin},
      {"https://updates.example.com#", kOrigin},
      {"https://", kOrigin},
      {"https://:8443", kOrigin},
      {"updates.example.com", kOrigin},
      {"", kOrigin},
      {"https://updates.example.com:port", kOrigin},
      {"https://bad host", kOrigin},
      {"http://127.0.0.1:8080", ""},
      {"http://127.8.9.10", ""},
      {"http://[::1]:8080", ""},
      {"http://[::ffff:127.0.0.1]:8080", ""},
      {"http://localhost", ""},
      {"http://localhost:8080/", ""},
      {"http://LOCALHOST", kLoopback},
      {"http://10.0.0.5", kLoopback},
      {"http://[::ffff:10.0.0.5]", kLoopback},
      {"http://[::2]", kLoopback},
      {"http://localhost.example.com", kLoopback},
      {"ftp://updates.example.com", kLoopback},
      {"ftp://localhost", kLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ValidateURL(c.raw).text(), c.want);
  }
}

const char kUpdatesKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char kLicensesKey[] = "Gb9ECWmEzf6FQbrBZ9w3lshvtAOLrvrA9ykzbgRw6mc=";

std::string ConfigText(const std::string& server, const std::string& updates, const std::string& licenses) {
  return R"({"server":")" + server + R"(","device_id":"d","token":"t","trust":{"updates_ed25519":")" +
         updates + R"(","licenses_ed25519":")" + licenses + R"("}})";
}

TEST(Open, ReadsAndChecksTheConfiguration) {
  testing::TempDir dir;
  dir.WriteFile("config.json", ConfigText("https://updates.example.com", kUpdatesKey, kLicensesKey));
  auto client = Client::Open(dir.path().string());
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ((*client)->config().server, "https://updates.example.com");
  EXPECT_EQ((*client)->config().trust.licenses, kLicensesKey);
  EXPECT_EQ((*client)->dir(), dir.path().string());
}

TEST(Open, FailuresKeepTheCauseUnchanged) {
  testing::TempDir dir;
  auto missing = Client::Open(dir.path().string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text();

  struct Case {
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {ConfigText("http://10.0.0.5", kUpdatesKey, kLicensesKey), kLoopback},
      {ConfigText("https://updates.example.com/v1", kUpdatesKey, kLicensesKey), kOrigin},
      {ConfigText("https://updates.example.com", kUpdatesKey, kUpdatesKey),
       "license and update signing keys must be separate"},
      {ConfigText("https://updates.example.com", "AAAA", kLicensesKey), "invalid pinned public key"},
      {"{\"server\": 5}", "json: cannot unmarshal number 5 into field server of type string"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    dir.WriteFile("config.json", c.config);
    auto client = Client::Open(dir.path().string());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kesto::client
