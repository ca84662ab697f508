// The facade's upload over the spool's file operations: a fault while the spool is read
// stops the upload, and the spool stays as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "client/client.h"
#include "client_for.h"
#include "platform/file_system.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kesto::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(UploadTest, FileSystemFaultsReachTheUpload) {
  testing::TrustKeys keys;
  using Op = platform::FaultFileSystem::Op;
  const struct {
    Op op;
    std::string subject;
  } cases[] = {{Op::kTypeOf, "stat "}, {Op::kList, "open "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    TempDir state;
    platform::FaultFileSystem faults;
    ClientOptions options;
    options.file_system = &faults;
    auto client = ClientFor(state.path().string(), "http://127.0.0.1:9", keys.trust(), "", options);
    ASSERT_TRUE(client->Event(model::Event{}).ok());
    faults.Fail(c.op, 5, 2);  // the first was the event's
    const Error err = client->Flush(Context());
    EXPECT_EQ(err.text().rfind(c.subject + (state.path() / "pending").string(), 0), 0u) << err.text();
    EXPECT_EQ(std::distance(fs::directory_iterator(state.path() / "pending"), fs::directory_iterator()), 1)
        << "the spool is as it was";
  }
}

}  // namespace
}  // namespace kesto::client
