#pragma once
// The event journal and the upload spool of a state directory: every event is completed
// here, appended to the local journal as one compact line, and spooled as one file for
// the next upload, which the client sends (client/client.h: Flush). Also what the
// recording promises to those who read the events: the limits its fields are cut to,
// which the management server also holds uploads to, and the one failure of recording
// that loses nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/records.h"
#include "platform/file_system.h"

namespace kesto::state {

inline constexpr std::string_view kJournalFile = "events.ndjson";
inline constexpr std::string_view kJournalPrevious = "events.ndjson.1";
inline constexpr std::string_view kSpoolDir = "pending";
// Spool files that no upload can carry (the server refuses them as malformed, or they
// cannot be read), moved out of the way with their names kept, for an administrator.
inline constexpr std::string_view kSetAsideDir = "events-set-aside";

// The journal is rotated once it has grown past this size (one older generation kept).
inline constexpr int64_t kJournalRotateBytes = 10'485'760;
// The upload spool takes no more entries than this; the journal goes on regardless.
inline constexpr size_t kMaxSpoolEntries = 1000;
// One upload carries at most this many events.
inline constexpr size_t kMaxBatchEvents = 100;
// Of the spool's places, this many are never taken by the proxy's refusals
// ("network_block"), so that a flood of them leaves room for every other kind.
inline constexpr size_t kSpoolKeptFromRefusals = 100;
// The set-aside directory keeps at most this many files; later ones are removed.
inline constexpr size_t kMaxSetAsideEntries = 100;
// Spool names start with these for events that an upload takes first (level "error":
// detections, tampering) and last (level "warning": the proxy's refusals); other events
// are named by their identifier alone.
inline constexpr std::string_view kUrgentSpoolPrefix = "error-";
inline constexpr std::string_view kRefusalSpoolPrefix = "warning-";

// The limits, in bytes, to which recording cuts these fields (see CutField).
inline constexpr size_t kMaxEventPath = 4096;
inline constexpr size_t kMaxEventDetail = 2048;
inline constexpr size_t kMaxEventName = 256;
inline constexpr size_t kMaxEventType = 64;
inline constexpr size_t kMaxEventAction = 64;
// The message recording makes: type, action and name with a space between each.
inline constexpr size_t kMaxEventMessage = kMaxEventType + kMaxEventAction + kMaxEventName + 2;

// A field of an event as it is recorded: every byte of invalid UTF-8 replaced by U+FFFD
// (as the JSON writer would write it), then cut to at most limit bytes, a character that
// the cut would split left out whole. The limit thus holds for the field as uploaded.
std::string CutField(std::string_view text, size_t limit);

// "event spool full; local event journal retained": the spool already held
// kMaxSpoolEntries entries, or, for a refusal of the proxy, all but the places kept for
// other kinds (kSpoolKeptFromRefusals). The event is in the local journal; only its copy for upload
// was not written, so callers that must not fail over it (a scan) recognise it with
// Error::Is.
const Error& ErrSpoolFull();

// The recording side: one per state directory and process, shared by every worker.
class EventJournal {
 public:
  using Observer = std::function<void(const model::Event& event)>;

  // device_id is the configuration's, written into every event; files go through fs.
  EventJournal(std::string dir, std::string device_id, platform::FileSystem& fs)
      : dir_(std::move(dir)), device_id_(std::move(device_id)), fs_(fs) {}

  // Records one event: completes a copy (program, message, level, device, time, fields
  // cut to their limits), appends it to the journal as one line, and spools it for upload.
  // Errors after the journal append (ErrSpoolFull, the spool's write error) leave the
  // event journaled but not spooled. Thread-safe: recordings never interleave.
  Error Record(const model::Event& event);

  // Records several events, in order, under one hold of the lock, each with the result that
  // Record would give it had they been recorded one after another, at the disk's cost of
  // about one: the journal's size is asked once (and rotation decided per event as the
  // lines add up), the lines appended together, the spool made, looked at and counted once
  // (the count growing with the batch's own files, so that its bounds hold as they would
  // one by one), and the spool files written as one secure::AtomicWriteAll. A journal that
  // cannot be rotated or appended to fails the events whose lines it refused and all after
  // them; a spool file that cannot be written is its own event's failure alone. Every event
  // recorded is as durable when the call returns as Record makes it. Record is the batch
  // of one.
  std::vector<Error> RecordAll(std::span<const model::Event> events);

  // Hands every event that Record records, as completed, also to observer: before it is
  // journaled, on the recording thread and under the recording lock, so that an observer
  // sees the events one at a time and in the journal's order, and sees them also when the
  // journal cannot be written. The observer must not record events itself. An empty
  // observer removes the one installed.
  void Observe(Observer observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }

 private:
  const std::string dir_;
  const std::string device_id_;
  platform::FileSystem& fs_;
  // The part of RecordAll after the journal: spools the events at journaled (indices into
  // events), setting their results. REQUIRES: mu_ held.
  void SpoolAll(std::span<const model::Event> events, std::span<const size_t> journaled,
                std::vector<Error>& results);

  std::mutex mu_;      // serialises recording: rotation, append and spooling never interleave
  Observer observer_;  // guarded by mu_; called by RecordAll under it
};

// The spool's side of an upload: what the next batch holds, and what becomes of its files
// afterwards. Holds nothing mutable; any thread may use it.
class EventSpool {
 public:
  EventSpool(std::string dir, platform::FileSystem& fs) : dir_(std::move(dir)), fs_(fs) {}

  // One spool file, by its name in the spool.
  struct Spooled {
    std::string name;
    model::Event event;
  };

  // The next batch: up to kMaxBatchEvents spool files, detections and tampering first and
  // the proxy's refusals last, each group in name order. Only regular files named *.json
  // are taken; one that cannot be read or decoded is set aside (SetAside) and the batch
  // goes on without it. No spool directory: an empty batch.
  Result<std::vector<Spooled>> NextBatch(std::vector<std::string>& set_aside) const;

  // Removes the file of an uploaded event; gone already is as good as removed.
  Error Remove(const std::string& name) const;

  // Moves the spool file name to kSetAsideDir (or, when that is full or holds the name
  // already, removes it) and appends one line saying so and why to set_aside:
  // "pending/<name> moved to events-set-aside: <why>", "pending/<name> removed,
  // events-set-aside is full: <why>" or "... holds that name already: <why>".
  Error SetAside(const std::string& name, std::string_view why, std::vector<std::string>& set_aside) const;

 private:
  const std::string dir_;
  platform::FileSystem& fs_;
};

}  // namespace kesto::state
