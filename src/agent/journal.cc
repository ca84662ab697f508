#include "agent/journal.h"

#include <string>

#include "base/json.h"

namespace kesto::agent {

int JournalPriority(const model::Event& event) {
  const std::string& type = event.type;
  const std::string& action = event.action;
  if (action == "failed" || action.ends_with("_failed") || action == "invalid" || action == "retry" ||
      (type == "tamper" && action == "binary_modified")) {
    return kPriorityError;
  }
  if (type == "detection" || type == "network_block" || type == "tamper" || type == "definitions") {
    return kPriorityWarning;
  }
  return kPriorityInfo;
}

std::vector<platform::JournalField> JournalEntry(const model::Event& event) {
  std::string message = event.type + " " + event.action;
  if (!event.name.empty()) message += " " + event.name;
  if (!event.path.empty()) message += " " + event.path;
  if (!event.detail.empty()) message += ": " + event.detail;

  std::vector<platform::JournalField> fields;
  fields.push_back({"MESSAGE", json::EscapeControls(message)});
  fields.push_back({"PRIORITY", std::to_string(JournalPriority(event))});
  fields.push_back({"SYSLOG_IDENTIFIER", "kesto"});
  const auto add = [&fields](std::string_view name, const std::string& value) {
    if (!value.empty()) fields.push_back({name, json::EscapeControls(value)});
  };
  add("KESTO_TYPE", event.type);
  add("KESTO_ACTION", event.action);
  add("KESTO_PATH", event.path);
  add("KESTO_NAME", event.name);
  add("KESTO_SHA256", event.sha256);
  add("KESTO_DETAIL", event.detail);
  return fields;
}

client::Client::EventObserver JournalObserver(platform::SystemJournal& journal) {
  return [&journal](const model::Event& event) { static_cast<void>(journal.Send(JournalEntry(event))); };
}

}  // namespace kesto::agent
