// Enrolment on Windows makes the state directory private before the token is written into
// it, wherever --data points, against a scripted server on loopback.

#include "client/enrol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "secure/files.h"
#include "support/scripted_http_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/windows/access.h"
#include "support/windows/wine.h"

namespace kesto::client {
namespace {

using testing::AccessOf;
using testing::Grants;

TEST(WindowsEnrol, TheStateDirectoryIsPrivateBeforeTheTokenIsWritten) {
  testing::ScriptedHttpServer server([](const testing::ScriptedHttpServer::Request&) {
    testing::ScriptedHttpServer::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = {R"({"token":"device-token"})"};
    return reply;
  });
  ASSERT_FALSE(server.origin().empty());
  testing::TrustKeys keys;
  testing::TempDir dir;
  const std::string data = dir.Join("anywhere\\state");

  auto config = Enrol(Context(), data, Enrolment{server.origin(), keys.trust(), ""});
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->token, "device-token");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data) / "config.json"));

  const std::string access = AccessOf(data);
  for (std::string_view others : testing::kOtherUsers) EXPECT_FALSE(Grants(access, others)) << access;
  // Wine maps access lists to mode bits and keeps neither the protection nor inheritance.
  if (!testing::UnderWine()) {
    EXPECT_EQ(access, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(AccessOf(data + "\\config.json"), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  }
}

}  // namespace
}  // namespace kesto::client
