// The event journal and the upload spool: every event is completed here, appended to the
// local journal as one compact line, and spooled as one file for the next upload.

#include "state/events.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "model/events.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::state {
namespace {

// The spool must be a directory of its own, not a link to one: the event files would
// otherwise be written wherever the link points, and a flush would remove files there. A
// link to a directory passes CreateDirectories, so the entry itself is looked at.
Error CheckSpoolDirectory(platform::FileSystem& fs, const std::string& spool,
                          std::string_view what = "event spool") {
  Result<platform::EntryType> type = fs.TypeOf(spool);
  if (!type.ok()) return type.error();
  if (*type != platform::EntryType::kDirectory) {
    return Error::Message(std::string(what) + " " + spool + " is not a directory");
  }
  return Error();
}

// The entries of the directory dir, counted.
Result<size_t> CountEntries(platform::FileSystem& fs, const std::string& dir) {
  Result<std::vector<platform::DirEntry>> entries = fs.List(dir);
  if (!entries.ok()) return entries.error();
  return entries->size();
}

// Where a spool file comes in the upload order, told by its name: detections and
// tampering first, refusals of the proxy last, so that a flood of refusals never keeps
// another kind of event waiting behind it. Names without a prefix (every file of
// earlier versions) come in between, as ordinary events.
int UploadRank(std::string_view name) {
  if (name.starts_with(kUrgentSpoolPrefix)) return 0;
  if (name.starts_with(kRefusalSpoolPrefix)) return 2;
  return 1;
}

std::string_view SpoolPrefixOf(std::string_view level) {
  if (level == model::events::kError) return kUrgentSpoolPrefix;
  if (level == model::events::kWarning) return kRefusalSpoolPrefix;
  return {};
}

}  // namespace

const Error& ErrSpoolFull() {
  static const Error err = Error::Sentinel("event spool full; local event journal retained");
  return err;
}

std::string CutField(std::string_view text, size_t limit) {
  // Cleaned first, so that the limit holds for the text as the JSON writer will write it
  // and the server will read it: each invalid byte becomes U+FFFD, three bytes, which
  // would otherwise take a field within its limit here far beyond it there.
  return std::string(utf8::Prefix(utf8::Sanitize(text), limit));
}

Error EventJournal::Record(const model::Event& input) {
  std::lock_guard lock(mu_);

  model::Event event = input;
  event.path = CutField(event.path, kMaxEventPath);
  event.detail = CutField(event.detail, kMaxEventDetail);
  event.name = CutField(event.name, kMaxEventName);
  event.type = CutField(event.type, kMaxEventType);
  event.action = CutField(event.action, kMaxEventAction);
  event.program = "kesto";
  event.message = event.type + " " + event.action + " " + event.name;
  event.level = std::string(model::LevelOf(event.type));
  event.device_id = device_id_;
  if (event.time.IsZero()) event.time = Time::Now();
  if (observer_) observer_(event);

  auto encoded = json::Encode(event);
  if (!encoded.ok()) return encoded.error();
  std::string line = std::move(*encoded);
  line += '\n';

  const std::string journal = platform::JoinPath(dir_, kJournalFile);
  const Result<uint64_t> size = fs_.FileSize(journal);
  if (!size.ok() && !size.error().IsNotFound()) return size.error();
  if (size.ok() && *size > static_cast<uint64_t>(kJournalRotateBytes)) {
    if (Error err = fs_.Rename(journal, platform::JoinPath(dir_, kJournalPrevious)); !err.ok()) {
      // Named by the journal alone, as the journal's other errors are.
      return err.system_code() != 0 ? Error::System(err.system_code(), "rename", journal) : err;
    }
  }
  if (Error err = fs_.Append(journal, line); !err.ok()) return err;

  const std::string spool = platform::JoinPath(dir_, kSpoolDir);
  if (Error err = fs_.CreateDirectories(spool, 0700); !err.ok()) return err;
  if (Error err = CheckSpoolDirectory(fs_, spool); !err.ok()) return err;
  const Result<size_t> entries = CountEntries(fs_, spool);
  if (!entries.ok()) return entries.error();
  if (*entries >= kMaxSpoolEntries) return ErrSpoolFull();
  // The last kSpoolKeptFromRefusals places are kept for every other kind: a flood of
  // refusals fills the spool only that far, and a detection still finds room.
  if (event.type == model::events::kNetworkBlocked.type &&
      *entries >= kMaxSpoolEntries - kSpoolKeptFromRefusals)
    return ErrSpoolFull();

  auto name = secure::Random();
  if (!name.ok()) return name.error();
  const std::string file = std::string(SpoolPrefixOf(event.level)) + *name + ".json";
  return secure::WriteJSON(platform::JoinPath(spool, file), event);
}

Result<std::vector<EventSpool::Spooled>> EventSpool::NextBatch(std::vector<std::string>& set_aside) const {
  std::vector<Spooled> batch;
  const std::string spool = platform::JoinPath(dir_, kSpoolDir);
  const Result<platform::EntryType> type = fs_.TypeOf(spool);
  if (!type.ok()) {
    if (type.error().IsNotFound()) return batch;
    return type.error();
  }
  if (Error err = CheckSpoolDirectory(fs_, spool); !err.ok()) return err;
  Result<std::vector<platform::DirEntry>> listed = fs_.List(spool);
  if (!listed.ok()) return listed.error();

  // Only regular files are events that Record wrote; a directory, a link or a pipe placed
  // among them is left alone (a link would be read and removed at its target).
  struct Entry {
    std::string name;
    bool regular = false;
  };
  std::vector<Entry> entries;
  for (platform::DirEntry& entry : *listed) {
    entries.push_back(Entry{std::move(entry.name), entry.type == platform::EntryType::kRegular});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(UploadRank(a.name), std::string_view(a.name)) <
           std::pair(UploadRank(b.name), std::string_view(b.name));
  });

  for (const Entry& entry : entries) {
    if (batch.size() == kMaxBatchEvents) break;
    if (!entry.regular || !entry.name.ends_with(".json")) continue;
    Spooled spooled{entry.name, {}};
    if (Error err = secure::ReadJSON(platform::JoinPath(spool, entry.name), spooled.event); !err.ok()) {
      // One file that no upload could ever carry must not hold back every other one.
      if (Error moved = SetAside(entry.name, err.text(), set_aside); !moved.ok()) return moved;
      continue;
    }
    batch.push_back(std::move(spooled));
  }
  return batch;
}

Error EventSpool::Remove(const std::string& name) const {
  // Gone already is as good as removed: another upload of this spool got there first.
  Error removed = fs_.Remove(platform::JoinPath(platform::JoinPath(dir_, kSpoolDir), name));
  if (!removed.ok() && !removed.IsNotFound()) return removed;
  return Error();
}

Error EventSpool::SetAside(const std::string& name, std::string_view why,
                           std::vector<std::string>& set_aside) const {
  const std::string from = platform::JoinPath(platform::JoinPath(dir_, kSpoolDir), name);
  const std::string aside = platform::JoinPath(dir_, kSetAsideDir);
  if (Error err = fs_.CreateDirectories(aside, 0700); !err.ok()) return err;
  if (Error err = CheckSpoolDirectory(fs_, aside, "set-aside events"); !err.ok()) return err;
  const Result<size_t> counted = CountEntries(fs_, aside);
  if (!counted.ok()) return counted.error();
  const size_t held = *counted;

  // Bounded like the spool: past the bound the file goes, since its event is still in the
  // local journal, which every spooled event passed through first. So does a file whose
  // name was set aside before: the one there keeps its place.
  const std::string where = std::string(kSetAsideDir);
  std::string outcome = " moved to " + where;
  if (held >= kMaxSetAsideEntries) outcome = " removed, " + where + " is full";
  if (held < kMaxSetAsideEntries) {
    Error moved = fs_.RenameNoReplace(from, platform::JoinPath(aside, name));
    if (moved.Is(ErrorKind::kAlreadyExists)) {
      outcome = " removed, " + where + " holds that name already";
    } else if (!moved.ok() && !moved.IsNotFound()) {
      return moved;
    }
  }
  if (outcome.starts_with(" removed")) {
    if (Error err = fs_.Remove(from); !err.ok() && !err.IsNotFound()) return err;
  }
  set_aside.push_back(std::string(kSpoolDir) + "/" + name + outcome + ": " + std::string(why));
  return Error();
}

}  // namespace kesto::state
