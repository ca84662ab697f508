#pragma once
// The copy of every recorded event that a service under systemd sends to the system
// journal, so that `journalctl -u kesto -p warning` shows detections, refusals and
// failures, and `journalctl -u kesto KESTO_TYPE=detection` the detections. The event's own
// journal file and its upload stay as they are; this is one more reader's view.

#include <vector>

#include "client/client.h"
#include "model/records.h"
#include "platform/system_journal.h"

namespace kesto::agent {

// syslog priorities, as the journal's PRIORITY field takes them.
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// A failure ("failed", "apply_failed", "quarantine_failed", "start_failed", an invalid
// policy, an upload to retry, a modified executable) is an error; a detection, a refusal
// (a blocked destination, a denied maintenance request) and expired definitions are
// warnings; everything else is information.
int JournalPriority(const model::Event& event);

// The entry for event: MESSAGE ("<type> <action>", then the name and the path, then ": "
// and the detail, each only when not empty), PRIORITY, SYSLOG_IDENTIFIER "kesto", and
// KESTO_TYPE, KESTO_ACTION, KESTO_PATH, KESTO_NAME, KESTO_SHA256 and KESTO_DETAIL for the
// fields that are not empty. Control characters are escaped in every value (see
// json::EscapeControls), so no field carries a line break someone else chose.
std::vector<platform::JournalField> JournalEntry(const model::Event& event);

// An observer for Client::ObserveEvents that sends each event's entry to journal, which
// must outlive the observer's installation. A failed send is dropped: the event is in the
// journal file regardless, and reporting it would itself be an event.
client::Client::EventObserver JournalObserver(platform::SystemJournal& journal);

}  // namespace kesto::agent
