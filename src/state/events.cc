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

Error EventJournal::Record(const model::Event& event) { return RecordAll(std::span(&event, 1)).front(); }

std::vector<Error> EventJournal::RecordAll(std::span<const model::Event> inputs) {
  std::lock_guard lock(mu_);
  std::vector<Error> results(inputs.size());

  std::vector<model::Event> events;
  events.reserve(inputs.size());
  std::vector<std::string> lines(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    model::Event& event = events.emplace_back(inputs[i]);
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
    if (!encoded.ok()) {
      results[i] = encoded.error();
      continue;
    }
    lines[i] = std::move(*encoded);
    lines[i] += '\n';
  }

  // The journal: lines gathered into one append until an event finds the journal due for
  // rotation, which takes what was gathered first. A failure stops the journal there: the
  // events not yet appended get it, as each would have met it.
  const std::string journal = platform::JoinPath(dir_, kJournalFile);
  std::vector<size_t> journaled;
  std::vector<size_t> gathered;
  std::string text;
  Error journal_failed;
  size_t failed_from = inputs.size();
  const auto append = [&]() {
    if (gathered.empty()) return true;
    if (Error err = fs_.Append(journal, text); !err.ok()) {
      journal_failed = err;
      failed_from = gathered.front();
      return false;
    }
    journaled.insert(journaled.end(), gathered.begin(), gathered.end());
    gathered.clear();
    text.clear();
    return true;
  };
  const Result<uint64_t> size = fs_.FileSize(journal);
  if (!size.ok() && !size.error().IsNotFound()) {
    journal_failed = size.error();
    failed_from = 0;
  } else {
    bool exists = size.ok();
    uint64_t bytes = size.ok() ? *size : 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!results[i].ok()) continue;
      if (exists && bytes > static_cast<uint64_t>(kJournalRotateBytes)) {
        if (!append()) break;
        if (Error err = fs_.Rename(journal, platform::JoinPath(dir_, kJournalPrevious)); !err.ok()) {
          // Named by the journal alone, as the journal's other errors are.
          journal_failed = err.system_code() != 0 ? Error::System(err.system_code(), "rename", journal) : err;
          failed_from = i;
          break;
        }
        bytes = 0;
      }
      text += lines[i];
      gathered.push_back(i);
      bytes += lines[i].size();
      exists = true;
    }
    if (failed_from == inputs.size()) static_cast<void>(append());
  }
  for (size_t i = failed_from; i < inputs.size(); ++i) {
    if (results[i].ok()) results[i] = journal_failed;
  }

  if (!journaled.empty()) SpoolAll(events, journaled, results);
  return results;
}

void EventJournal::SpoolAll(std::span<const model::Event> events, std::span<const size_t> journaled,
                            std::vector<Error>& results) {
  const auto fail_all = [&](const Error& err) {
    for (const size_t i : journaled) results[i] = err;
  };
  const std::string spool = platform::JoinPath(dir_, kSpoolDir);
  if (Error err = fs_.CreateDirectories(spool, 0700); !err.ok()) return fail_all(err);
  if (Error err = CheckSpoolDirectory(fs_, spool); !err.ok()) return fail_all(err);
  const Result<size_t> listed = CountEntries(fs_, spool);
  if (!listed.ok()) return fail_all(listed.error());

  // Each event finds the spool holding what was there and the batch's files before its
  // own. A file that then fails to be written was never there for the events after it, so
  // those refused for want of room are decided again, until no decision rests on a file
  // that failed.
  std::vector<char> spooled(events.size(), 0);
  std::vector<size_t> undecided(journaled.begin(), journaled.end());
  while (!undecided.empty()) {
    std::vector<size_t> refused;
    std::vector<size_t> written;
    std::vector<secure::FileWrite> files;
    size_t held = *listed;
    size_t next = 0;  // into undecided
    for (const size_t i : journaled) {
      const bool deciding = next < undecided.size() && undecided[next] == i;
      if (!deciding) {
        if (spooled[i]) ++held;
        continue;
      }
      ++next;
      // The last kSpoolKeptFromRefusals places are kept for every other kind: a flood of
      // refusals fills the spool only that far, and a detection still finds room.
      if (held >= kMaxSpoolEntries || (events[i].type == model::events::kNetworkBlocked.type &&
                                       held >= kMaxSpoolEntries - kSpoolKeptFromRefusals)) {
        results[i] = ErrSpoolFull();
        refused.push_back(i);
        continue;
      }
      auto name = secure::Random();
      if (!name.ok()) {
        results[i] = name.error();
        continue;
      }
      auto text = json::Encode(events[i], json::Style::kIndented);
      if (!text.ok()) {
        results[i] = text.error();
        continue;
      }
      const std::string file = std::string(SpoolPrefixOf(events[i].level)) + *name + ".json";
      files.push_back(secure::FileWrite{platform::JoinPath(spool, file), std::move(*text)});
      written.push_back(i);
      ++held;
    }
    std::vector<Error> outcomes = secure::WriteJSONTextAll(std::move(files), fs_);
    size_t first_failed = events.size();
    for (size_t k = 0; k < written.size(); ++k) {
      results[written[k]] = std::move(outcomes[k]);
      if (results[written[k]].ok()) {
        spooled[written[k]] = 1;
      } else {
        first_failed = std::min(first_failed, written[k]);
      }
    }
    undecided.clear();
    for (const size_t i : refused) {
      if (i > first_failed) undecided.push_back(i);
    }
  }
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
