// The event journal and its upload: every event is completed here, appended to the local
// journal as one compact line, and spooled as one file for the next upload.

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "client/client.h"
#include "client/events.h"
#include "client/journal_file.h"
#include "platform/file_system.h"
#include "secure/files.h"

namespace kesto::client {
namespace {


// The length of the valid UTF-8 sequence at the start of text, or 0 when it does not
// start with one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t ValidSequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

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
Error CheckSpoolDirectory(const std::filesystem::path& spool) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(spool, ec);
  if (ec) return FileSystemError(ec, "stat", spool);
  if (status.type() != std::filesystem::file_type::directory) {
    return Error::Message("event spool " + spool.string() + " is not a directory");
  }
  return Error();
}

}  // namespace

const Error& ErrSpoolFull() {
  static const Error err = Error::Sentinel("event spool full; local event journal retained");
  return err;
}

std::string CutField(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view kept = text.substr(0, limit);
  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size();) {
    const size_t n = ValidSequence(kept.substr(i));
    if (n == 0) {
      ++i;  // an invalid byte goes; what follows is judged afresh
    } else {
      out.append(kept.substr(i, n));
      i += n;
    }
  }
  return out;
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

  auto name = secure::Random();
  if (!name.ok()) return name.error();
  return secure::WriteJSON((spool / (*name + ".json")).string(), event);
}

Error Client::Flush(const Context& ctx) const {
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
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::vector<model::Event> batch;
  std::vector<std::filesystem::path> files;
  for (const Entry& entry : entries) {
    if (batch.size() == kMaxBatchEvents) break;
    if (!entry.regular || !entry.name.ends_with(".json")) continue;
    const std::filesystem::path file = spool / entry.name;
    model::Event event;
    if (Error err = secure::ReadJSON(file.string(), event); !err.ok()) return err;
    batch.push_back(std::move(event));
    files.push_back(file);
  }
  if (batch.empty()) return Error();

  if (Error err = Request(ctx, "POST", "/v1/events", batch, nullptr); !err.ok()) return err;

  for (const auto& file : files) {
    if (!std::filesystem::remove(file, ec) && ec) return FileSystemError(ec, "remove", file);
  }
  return Error();
}

}  // namespace kesto::client
