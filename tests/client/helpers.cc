/*
 * Builds release and definitions records, has a signer seal them, and writes the envelopes as
 * indented JSON into the directory of a loopback server. A release takes two calls, so a test can
 * alter the record between building and publishing it, while a definitions set is built and
 * published in one.
 */
#include "helpers.h"

#include "base/version.h"
#include "platform/executable.h"

namespace kesto::client {

model::Release ReleaseFor(uint64_t sequence, std::string_view bytes, Time created,
                          std::chrono::nanoseconds lifetime) {
  model::Release release;
  release.sequence = sequence;
  release.version = std::string(kVersion);
  release.created = created;
  release.expires = created.Add(lifetime);
  release.artifacts.push_back(model::Artifact{std::string(platform::kArtifactOS),
                                              std::string(platform::kArtifactArch), secure::Hash(bytes),
                                              static_cast<int64_t>(bytes.size())});
  return release;
}

secure::Envelope PublishRelease(const testing::LoopbackServer& server, const testing::Signer& signer,
                                const model::Release& release, std::optional<std::string_view> bytes) {
  const secure::Envelope envelope = signer.SealRecord("release", release);
  auto text = json::Encode(envelope, json::Style::kIndented);
  EXPECT_TRUE(text.ok());
  server.dir().WriteFile("release.json", *text);
  // The name comes from the bytes passed here, not from the digest inside release, so the two
  // agree only when the caller passes what the release describes.
  if (bytes) server.dir().WriteFile("artifacts/" + secure::Hash(*bytes), *bytes);
  return envelope;
}

void PublishDefinitions(const testing::LoopbackServer& server, const testing::Signer& signer,
                        uint64_t sequence) {
  model::Definitions set;
  set.sequence = sequence;
  set.created = Time::Now();
  // Counted from created, not from a second clock reading, so the span is exactly 24 hours.
  set.expires = set.created.Add(std::chrono::hours(24));
  set.rules.push_back(model::Rule{"eicar", "EICAR-Test-File", secure::Hash("eicar"), ""});
  auto text = json::Encode(signer.SealRecord("definitions", set), json::Style::kIndented);
  EXPECT_TRUE(text.ok());
  server.dir().WriteFile("definitions.json", *text);
}

}  // namespace kesto::client
