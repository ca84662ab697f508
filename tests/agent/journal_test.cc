// The system journal's copy of an event: its priority and its fields.

#include "agent/journal.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kesto::agent {
namespace {

model::Event EventOf(std::string type, std::string action) {
  model::Event event;
  event.type = std::move(type);
  event.action = std::move(action);
  return event;
}

TEST(JournalPriority, DetectionsAndRefusalsWarnFailuresAreErrors) {
  struct Case {
    std::string type;
    std::string action;
    int priority;
  };
  const Case cases[] = {
      {"detection", "reported", kPriorityWarning},
      {"detection", "quarantined", kPriorityWarning},
      {"detection", "quarantine_failed", kPriorityError},
      {"network_block", "blocked", kPriorityWarning},
      {"tamper", "maintenance_denied", kPriorityWarning},
      {"tamper", "binary_modified", kPriorityError},
      {"definitions", "expired", kPriorityWarning},
      {"scan", "failed", kPriorityError},
      {"update", "failed", kPriorityError},
      {"network_policy", "invalid", kPriorityError},
      {"network_policy", "apply_failed", kPriorityError},
      {"network_proxy", "failed", kPriorityError},
      {"agent", "start_failed", kPriorityError},
      {"telemetry", "retry", kPriorityError},
      {"update", "applied", kPriorityInfo},
      {"scan_finished", "completed", kPriorityInfo},
      {"agent", "started", kPriorityInfo},
      {"agent", "stopped", kPriorityInfo},
      {"maintenance", "authorized", kPriorityInfo},
      {"Detection", "reported", kPriorityInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.action);
    EXPECT_EQ(JournalPriority(EventOf(c.type, c.action)), c.priority);
  }
}

std::map<std::string, std::string> FieldsOf(const model::Event& event) {
  std::map<std::string, std::string> fields;
  for (const platform::JournalField& field : JournalEntry(event)) {
    EXPECT_TRUE(fields.emplace(std::string(field.name), field.value).second) << "twice: " << field.name;
  }
  return fields;
}

TEST(JournalEntry, FieldsOfADetection) {
  model::Event event = EventOf("detection", "quarantined");
  event.path = "/home/a/eicar.com";
  event.name = "EICAR-Test";
  event.sha256 = std::string(64, 'a');
  event.detail = std::string(64, 'b');
  event.level = "error";
  EXPECT_EQ(FieldsOf(event),
            (std::map<std::string, std::string>{
                {"MESSAGE", "detection quarantined EICAR-Test /home/a/eicar.com: " + event.detail},
                {"PRIORITY", "4"},
                {"SYSLOG_IDENTIFIER", "kesto"},
                {"KESTO_TYPE", "detection"},
                {"KESTO_ACTION", "quarantined"},
                {"KESTO_PATH", "/home/a/eicar.com"},
                {"KESTO_NAME", "EICAR-Test"},
                {"KESTO_SHA256", event.sha256},
                {"KESTO_DETAIL", event.detail},
            }));
}

TEST(JournalEntry, EmptyFieldsAreLeftOutAndControlsEscaped) {
  model::Event event = EventOf("network_block", "blocked");
  event.detail = "x\nFORGED: blocked domain";
  EXPECT_EQ(FieldsOf(event), (std::map<std::string, std::string>{
                                 {"MESSAGE", "network_block blocked: x\\nFORGED: blocked domain"},
                                 {"PRIORITY", "4"},
                                 {"SYSLOG_IDENTIFIER", "kesto"},
                                 {"KESTO_TYPE", "network_block"},
                                 {"KESTO_ACTION", "blocked"},
                                 {"KESTO_DETAIL", "x\\nFORGED: blocked domain"},
                             }));
  EXPECT_EQ(FieldsOf(EventOf("agent", "started"))["MESSAGE"], "agent started");
}

// A journal that keeps what it was sent, or fails every send.
class KeptJournal final : public platform::SystemJournal {
 public:
  Error fail;
  Error Send(std::span<const platform::JournalField> fields) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(fields.begin(), fields.end());
    return fail;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<platform::JournalField>> entries_;  // guarded by mu_
};

TEST(JournalObserver, SendsEveryEventAndDropsFailures) {
  KeptJournal journal;
  const client::Client::EventObserver observe = JournalObserver(journal);
  observe(EventOf("agent", "started"));
  journal.fail = Error::Message("journal unreachable");
  observe(EventOf("agent", "stopped"));
  EXPECT_EQ(journal.size(), 2u);
}

}  // namespace
}  // namespace kesto::agent
