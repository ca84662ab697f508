// The event journal and its upload: every event is completed here, appended to the local
// journal as one compact line, and spooled as one file for the next upload.

#include "client/events.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "client/client.h"
#include "client/journal_file.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::client {
namespace {

std::string_view LevelOf(std::string_view type) {
  if (type == "detection" || type == "tamper") return "error";
  if (type == "network_block") return "warning";
  return "info";
}

Error FileSystemError(const std::error_code& ec, std::string_view op, const std::filesystem::path& path) {
  return Error::System(ec.value(), op, path.string());
}

// The spool must be a directory of its own, not a link to one: the event files would
// otherwise be written wherever the link points, and Flush would remove files there. A
// link to a directory passes CreateDirectories, so the entry itself is looked at.
Error CheckSpoolDirectory(const std::filesystem::path& spool, std::string_view what = "event spool") {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(spool, ec);
  if (ec) return FileSystemError(ec, "stat", spool);
  if (status.type() != std::filesystem::file_type::directory) {
    return Error::Message(std::string(what) + " " + spool.string() + " is not a directory");
  }
  return Error();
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
  if (level == "error") return kUrgentSpoolPrefix;
  if (level == "warning") return kRefusalSpoolPrefix;
  return {};
}

// Whether the server refused an upload for what it holds, so that sending it again would
// be refused again: a 4xx answer other than those about the credential (401, 403), time
// (408) and rate (429). No answer at all (status 0), 5xx and those four keep the spool
// as it is for the next attempt.
bool RefusedAsMalformed(int status) {
  if (status < 400 || status > 499) return false;
  return status != 401 && status != 403 && status != 408 && status != 429;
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

Error Client::Event(const model::Event& input) {
  std::lock_guard lock(event_mu_);

  model::Event event = input;
  event.path = CutField(event.path, kMaxEventPath);
  event.detail = CutField(event.detail, kMaxEventDetail);
  event.name = CutField(event.name, kMaxEventName);
  event.type = CutField(event.type, kMaxEventType);
  event.action = CutField(event.action, kMaxEventAction);
  event.program = "kesto";
  event.message = event.type + " " + event.action + " " + event.name;
  event.level = std::string(LevelOf(event.type));
  event.device_id = config_.device_id;
  if (event.time.IsZero()) event.time = Time::Now();
  if (observer_) observer_(event);

  auto encoded = json::Encode(event);
  if (!encoded.ok()) return encoded.error();
  std::string line = std::move(*encoded);
  line += '\n';

  const std::filesystem::path journal = PathOf(kJournalFile);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(journal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return FileSystemError(ec, "stat", journal);
  if (!ec && size > static_cast<uintmax_t>(kJournalRotateBytes)) {
    const std::filesystem::path previous = PathOf(kJournalPrevious);
    std::filesystem::rename(journal, previous, ec);
    if (ec) return FileSystemError(ec, "rename", journal);
  }
  if (Error err = AppendOnce(journal.string(), line); !err.ok()) return err;

  const std::filesystem::path spool = PathOf(kSpoolDir);
  if (Error err = platform::SystemFileSystem().CreateDirectories(spool.string(), 0700); !err.ok()) return err;
  if (Error err = CheckSpoolDirectory(spool); !err.ok()) return err;
  size_t entries = 0;
  std::filesystem::directory_iterator it(spool, ec);
  if (ec) return FileSystemError(ec, "open", spool);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    ++entries;
  }
  if (ec) return FileSystemError(ec, "read", spool);
  if (entries >= kMaxSpoolEntries) return ErrSpoolFull();
  // The last kSpoolKeptFromRefusals places are kept for every other kind: a flood of
  // refusals fills the spool only that far, and a detection still finds room.
  if (event.type == "network_block" && entries >= kMaxSpoolEntries - kSpoolKeptFromRefusals)
    return ErrSpoolFull();

  auto name = secure::Random();
  if (!name.ok()) return name.error();
  const std::string file = std::string(SpoolPrefixOf(event.level)) + *name + ".json";
  return secure::WriteJSON((spool / file).string(), event);
}

Error Client::Flush(const Context& ctx, FlushReport* report) const {
  FlushReport unused;
  FlushReport& done = report != nullptr ? *report : unused;
  const std::filesystem::path spool = PathOf(kSpoolDir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(spool, ec))) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return Error();
    return FileSystemError(ec, "stat", spool);
  }
  if (Error err = CheckSpoolDirectory(spool); !err.ok()) return err;
  std::filesystem::directory_iterator it(spool, ec);
  if (ec) return FileSystemError(ec, "open", spool);

  // Only regular files are events that Event wrote; a directory, a link or a pipe placed
  // among them is left alone (a link would be read and removed at its target).
  struct Entry {
    std::string name;
    bool regular = false;
  };
  std::vector<Entry> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    const bool regular = it->symlink_status(type_ec).type() == std::filesystem::file_type::regular;
    entries.push_back(Entry{it->path().filename().string(), regular});
  }
  if (ec) return FileSystemError(ec, "read", spool);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(UploadRank(a.name), std::string_view(a.name)) <
           std::pair(UploadRank(b.name), std::string_view(b.name));
  });

  std::vector<SpooledEvent> batch;
  for (const Entry& entry : entries) {
    if (batch.size() == kMaxBatchEvents) break;
    if (!entry.regular || !entry.name.ends_with(".json")) continue;
    SpooledEvent spooled{entry.name, {}};
    if (Error err = secure::ReadJSON((spool / entry.name).string(), spooled.event); !err.ok()) {
      // One file that no upload could ever carry must not hold back every other one.
      if (Error moved = SetAside(entry.name, err.text(), done); !moved.ok()) return moved;
      continue;
    }
    batch.push_back(std::move(spooled));
  }
  if (batch.empty()) return Error();
  return Upload(ctx, batch, done);
}

Error Client::Upload(const Context& ctx, std::span<const SpooledEvent> batch, FlushReport& done) const {
  std::vector<model::Event> events;
  events.reserve(batch.size());
  for (const SpooledEvent& spooled : batch) events.push_back(spooled.event);
  auto body = json::Encode(events);
  if (!body.ok()) return body.error();
  int status = 0;
  Error err = Exchange(ctx, "POST", "/v1/events", &*body, nullptr, &status);
  if (!err.ok()) {
    if (!RefusedAsMalformed(status)) return err;  // a later attempt may succeed as it is
    if (batch.size() == 1) return SetAside(batch.front().name, err.text(), done);
    // Halves until the events the server refuses stand alone: a few refused events cost
    // about twice the logarithm of the batch size in requests, and the rest goes through.
    const size_t half = batch.size() / 2;
    if (Error first = Upload(ctx, batch.first(half), done); !first.ok()) return first;
    return Upload(ctx, batch.subspan(half), done);
  }
  for (const SpooledEvent& spooled : batch) {
    // Gone already is as good as removed: another upload of this spool got there first.
    Error removed = fs_.Remove(platform::JoinPath(PathOf(kSpoolDir), spooled.name));
    if (!removed.ok() && !removed.IsNotFound()) return removed;
    ++done.uploaded;
  }
  return Error();
}

Error Client::SetAside(const std::string& name, std::string_view why, FlushReport& done) const {
  const std::string from = platform::JoinPath(PathOf(kSpoolDir), name);
  const std::filesystem::path aside = PathOf(kSetAsideDir);
  if (Error err = fs_.CreateDirectories(aside.string(), 0700); !err.ok()) return err;
  if (Error err = CheckSpoolDirectory(aside, "set-aside events"); !err.ok()) return err;
  std::error_code ec;
  size_t held = 0;
  std::filesystem::directory_iterator it(aside, ec);
  if (ec) return FileSystemError(ec, "open", aside);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) ++held;
  if (ec) return FileSystemError(ec, "read", aside);

  // Bounded like the spool: past the bound the file goes, since its event is still in the
  // local journal, which every spooled event passed through first. So does a file whose
  // name was set aside before: the one there keeps its place.
  const std::string where = std::string(kSetAsideDir);
  std::string outcome = " moved to " + where;
  if (held >= kMaxSetAsideEntries) outcome = " removed, " + where + " is full";
  if (held < kMaxSetAsideEntries) {
    Error moved = fs_.RenameNoReplace(from, (aside / name).string());
    if (moved.Is(ErrorKind::kAlreadyExists)) {
      outcome = " removed, " + where + " holds that name already";
    } else if (!moved.ok() && !moved.IsNotFound()) {
      return moved;
    }
  }
  if (outcome.starts_with(" removed")) {
    if (Error err = fs_.Remove(from); !err.ok() && !err.IsNotFound()) return err;
  }
  done.set_aside.push_back(std::string(kSpoolDir) + "/" + name + outcome + ": " + std::string(why));
  return Error();
}

}  // namespace kesto::client
