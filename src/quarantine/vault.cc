#include "quarantine/vault.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"
#include "platform/path.h"
#include "quarantine/internal/cipher.h"
#include "quarantine/internal/directory.h"
#include "secure/files.h"

namespace kesto::quarantine {

namespace {

constexpr size_t kReadChunk = 65'536;

platform::FileSystem& FileSystemOf(const Seams& seams) {
  return seams.fs != nullptr ? *seams.fs : platform::SystemFileSystem();
}

Error Enter(const Seams& seams, Step step) { return seams.before ? seams.before(step) : Error(); }

// Creates vault.key exclusively with fresh random bytes. A key file that could not be
// written whole is removed again: left behind, it would refuse every later Put with a
// key-size error until someone deleted it by hand.
Error CreateKey(const std::string& path, platform::FileSystem& fs) {
  auto key = secure::RandomBytes(kKeyBytes);
  if (!key.ok()) return key.error();
  auto created = fs.CreateExclusive(path);
  if (!created.ok()) return created.error();
  platform::File file = std::move(*created);
  Error step = fs.Write(file, *key);
  if (step.ok()) step = fs.Sync(file);
  Error closed = fs.Close(file);
  if (!step.ok() || !closed.ok()) {
    (void)fs.Remove(path);
    return step.ok() ? closed : step;
  }
  return Error();
}

// The cipher of the opened key file. A key is at most 32 bytes; reading one more than the
// largest AES key shows a wrong size without reading a file of any length.
Result<Cipher> ReadKey(platform::File& opened) {
  std::string key(kKeyBytes + 1, '\0');
  auto n = opened.ReadFull(key.data(), key.size());
  if (!n.ok()) return n.error();
  if (*n > kKeyBytes) {
    auto info = opened.Stat();
    return Error::Message("invalid AES key size " +
                          std::to_string(info.ok() ? info->size : static_cast<int64_t>(*n)));
  }
  key.resize(*n);
  return Cipher::New(std::move(key));
}

// The cipher of the vault's existing key, for reading items. A missing key is the
// platform's not-found error and is never replaced here: a fresh key opens none of the
// items already stored, and every later quarantine would be sealed under it instead of
// under the key that someone may still bring back.
Result<Cipher> ExistingKey(const std::string& vault) {
  auto opened = secure::OpenRead(platform::JoinPath(vault, kKeyFile));
  if (!opened.ok()) return opened.error();
  return ReadKey(*opened);
}

// The vault's cipher for storing an item, creating the vault directory and its key when
// there is none yet.
Result<Cipher> KeyForPut(const std::string& vault, platform::FileSystem& fs) {
  if (Error err = fs.CreateDirectories(vault, 0700); !err.ok()) return err;
  const std::string path = platform::JoinPath(vault, kKeyFile);
  auto opened = secure::OpenRead(path);
  if (!opened.ok() && opened.error().IsNotFound()) {
    if (Error err = CreateKey(path, fs); !err.ok()) return err;
    opened = secure::OpenRead(path);
  }
  if (!opened.ok()) return opened.error();
  return ReadKey(*opened);
}

bool IsID(std::string_view id) {
  static_assert(2 * kKeyBytes == 64, "an item ID is written like a digest");
  return IsDigestText(id);
}

bool IsLowerDigest(std::string_view digest) { return IsLowerDigestText(digest); }

// What every item that Put writes satisfies, checked before an item is shown or opened:
// a file that merely parses (an empty object decodes into an item of empty fields) is
// not an item. id is the identifier that the item's file name carries.
Error CheckItem(const Item& item, std::string_view id) {
  if (item.metadata.id != id) return Error::Message("quarantine identity mismatch");
  if (!IsLowerDigest(item.metadata.sha256)) return Error::Message("invalid quarantine item digest");
  if (item.metadata.original.empty()) return Error::Message("invalid quarantine item path");
  if (item.metadata.created.IsZero()) return Error::Message("invalid quarantine item time");
  if (item.nonce.data.size() != kNonceBytes) return Error::Message("invalid nonce");
  return Error();
}

// Reads at most limit + 1 bytes, so that content beyond the limit shows without reading it.
Result<std::string> ReadLimited(platform::File& file, int64_t limit) {
  std::string content;
  const size_t cap = static_cast<size_t>(limit) + 1;
  for (;;) {
    const size_t want = std::min(kReadChunk, cap - content.size());
    const size_t old = content.size();
    content.resize(old + want);
    auto n = file.Read(content.data() + old, want);
    if (!n.ok()) return n.error();
    content.resize(old + *n);
    if (*n == 0 || content.size() >= cap) return content;
  }
}

Error WriteItem(const std::string& path, const Item& item, platform::FileSystem& fs) {
  auto text = json::Encode(item, json::Style::kIndented);
  if (!text.ok()) return text.error();
  if (text->size() + 1 > secure::kMaxJSONBytes) return Error::Message("JSON file too large");
  text->push_back('\n');
  return secure::AtomicWrite(path, *text, 0600, fs);
}

const Error& NotQuarantinable() {
  static const Error err = Error::Message("quarantine requires a regular file <=16 MiB");
  return err;
}

// Where a hold directory came from, recorded before the file moves into it: in the vault
// (holds/<suffix>), so that the next use of the vault finds the hold, and beside the held
// file in the hold directory (original), so that the name stays with the file. Both are
// the same bytes; the item ID, drawn at random, is what no one outside the hold directory
// can know, so a hold directory forged under a recorded name does not match. Paths are
// kept as bytes: a name that is not UTF-8 must come back exactly as it was.
struct HoldRecord {
  json::Bytes hold;      // the hold directory's absolute path
  json::Bytes original;  // the file's absolute path
  std::string id;        // the ID of the item the file is stored as
  std::string sha256;    // the digest that the detection reported
  std::string detection;
};

constexpr auto JsonFields(const HoldRecord*) {
  return std::tuple{json::Field{"hold", &HoldRecord::hold}, json::Field{"original", &HoldRecord::original},
                    json::Field{"id", &HoldRecord::id}, json::Field{"sha256", &HoldRecord::sha256},
                    json::Field{"detection", &HoldRecord::detection}};
}

// A hold record is a few hundred bytes; nothing longer is one.
constexpr int64_t kMaxHoldRecordBytes = 65'536;

std::string HoldsOf(const std::string& vault) { return platform::JoinPath(vault, kHoldsDir); }
std::string LockOf(const std::string& vault) { return platform::JoinPath(vault, kLockFile); }

// Removes what Put made for its hold on the way out: the name record and the hold
// directory, which only goes when it is empty (a file that could not be given back its
// name stays inside it), and the vault's record of the hold once the directory is gone.
// A hold that stays keeps its record, so that the next use of the vault settles it.
class HoldCleanup {
 public:
  // held tells whether the file lies in the hold directory when the cleanup runs.
  HoldCleanup(const Directory& parent, std::string name, std::string record, const bool& held,
              const Seams& seams)
      : parent_(parent), name_(std::move(name)), record_(std::move(record)), held_(held), seams_(seams) {}
  HoldCleanup(const HoldCleanup&) = delete;
  HoldCleanup& operator=(const HoldCleanup&) = delete;
  ~HoldCleanup() {
    if (made_) {
      if (!Enter(seams_, Step::kRemoveHold).ok()) return;
      // A file that stays held keeps its name record beside it. (Asking the directory
      // would not do: on Windows a removed file that another program still has open
      // stays listed, and cannot be opened, until that program lets go.)
      if (held_) return;
      if (hold_ != nullptr) (void)hold_->RemoveFile(std::string(kHoldRecordName));
      if (!parent_.RemoveEmptyDirectory(name_).ok()) return;
    }
    (void)FileSystemOf(seams_).Remove(record_);
  }
  // The hold directory exists, and is open as hold.
  void Made() { made_ = true; }
  void Opened(const Directory& hold) { hold_ = &hold; }

 private:
  const Directory& parent_;
  std::string name_;
  std::string record_;
  const bool& held_;
  const Seams& seams_;
  bool made_ = false;
  const Directory* hold_ = nullptr;
};

// Writes the name record into the hold directory and makes it durable before the move.
Error WriteHoldRecord(const Directory& hold, std::string_view text) {
  auto created = hold.CreateNew(std::string(kHoldRecordName));
  if (!created.ok()) return created.error();
  Error step = created->WriteAll(text);
  if (step.ok()) step = created->Sync();
  Error closed = created->Close();
  return step.ok() ? closed : step;
}

// Gives the held file back its name on every way out until Commit: a hard link first,
// which never replaces a file that has appeared under the name meanwhile, then the
// removal of the held name, only once the link exists. Its failures are not reported;
// the error of the step that failed is what the caller returns.
class Rollback {
 public:
  // held is cleared once the held name is gone.
  Rollback(const Directory& hold, const Directory& parent, std::string base, bool& held, const Seams& seams)
      : hold_(hold), parent_(parent), base_(std::move(base)), held_(held), seams_(seams) {}
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (committed_) return;
    if (!Enter(seams_, Step::kLinkBack).ok()) return;
    if (!hold_.Link(std::string(kHeldName), parent_, base_).ok()) return;
    if (!Enter(seams_, Step::kUnlinkHeld).ok()) return;
    if (hold_.RemoveFile(std::string(kHeldName)).ok()) held_ = false;
  }
  void Commit() { committed_ = true; }

 private:
  const Directory& hold_;
  const Directory& parent_;
  std::string base_;
  bool& held_;
  const Seams& seams_;
  bool committed_ = false;
};

// Keeps a hold directory in OpenHolds for as long as it lives; nothing without holds.
class HoldRegistration {
 public:
  HoldRegistration(OpenHolds* holds, const platform::FileInfo& dir) : holds_(holds), dir_(dir) {
    if (holds_ != nullptr) holds_->Add(dir_);
  }
  HoldRegistration(const HoldRegistration&) = delete;
  HoldRegistration& operator=(const HoldRegistration&) = delete;
  ~HoldRegistration() {
    if (holds_ != nullptr) holds_->Remove(dir_);
  }

 private:
  OpenHolds* holds_;
  platform::FileInfo dir_;
};

}  // namespace

bool OpenHolds::Contains(const platform::FileInfo& dir) const {
  std::lock_guard lock(mu_);
  return std::any_of(open_.begin(), open_.end(),
                     [&dir](const platform::FileInfo& open) { return open.SameFile(dir); });
}

void OpenHolds::Add(const platform::FileInfo& dir) {
  std::lock_guard lock(mu_);
  open_.push_back(dir);
}

void OpenHolds::Remove(const platform::FileInfo& dir) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&dir](const platform::FileInfo& open) { return open.SameFile(dir); });
  if (it != open_.end()) open_.erase(it);
}

Result<std::string> EncodeMetadata(const Metadata& metadata) {
  return json::Encode(metadata, json::Style::kCompact);
}

Result<Metadata> Put(const std::string& vault, const std::string& path, std::string_view expected_sha256,
                     std::string_view detection, const Seams& seams, OpenHolds* holds) {
  platform::FileSystem& fs = FileSystemOf(seams);
  auto absolute = platform::AbsolutePath(path);
  if (!absolute.ok()) return absolute.error();
  auto before = platform::StatNoFollow(*absolute);
  if (!before.ok()) return before.error();
  if (!before->regular || before->size > kMaxFileBytes) return NotQuarantinable();

  auto cipher = KeyForPut(vault, fs);
  if (!cipher.ok()) return cipher.error();
  // Shared with every other Put; Recover waits for none of them and leaves their holds be.
  auto lock = platform::FileLock::Acquire(LockOf(vault), platform::FileLock::Mode::kShared, true);
  if (!lock.ok()) return lock.error();

  const std::string folder_path = platform::ParentPath(*absolute);
  const std::string base = platform::BaseName(*absolute);
  // A file that a quarantine of this vault holds still waits to be settled (the next use
  // was kept off by a quarantine running elsewhere): stored now, it would be stored under
  // the hold directory's path instead of its own, which only its hold record knows.
  if (const std::string folder = platform::BaseName(folder_path);
      folder.starts_with(kHoldPrefix) &&
      platform::StatNoFollow(platform::JoinPath(HoldsOf(vault), folder.substr(kHoldPrefix.size()))).ok()) {
    return Error::Message("file held by an unfinished quarantine; the next use of the vault settles it");
  }
  if (Error err = Enter(seams, Step::kOpenParent); !err.ok()) return err;
  auto parent = Directory::Open(folder_path);
  if (!parent.ok()) return parent.error();

  auto hold_suffix = secure::Random();
  if (!hold_suffix.ok()) return hold_suffix.error();
  auto id = secure::Random();
  if (!id.ok()) return id.error();
  const std::string hold_name = std::string(kHoldPrefix) + *hold_suffix;
  HoldRecord record;
  record.hold.data = parent->Join(hold_name);
  record.original.data = *absolute;
  record.id = *id;
  record.sha256 = std::string(expected_sha256);
  record.detection = std::string(detection);
  auto record_text = json::Encode(record, json::Style::kCompact);
  if (!record_text.ok()) return record_text.error();
  const std::string record_path = platform::JoinPath(HoldsOf(vault), *hold_suffix);

  // Declared before the cleanup, which uses them until the end.
  std::optional<Directory> hold;
  bool in_hold = false;  // the file lies in the hold directory
  if (Error err = Enter(seams, Step::kRecordHold); !err.ok()) return err;
  if (Error err = secure::AtomicWrite(record_path, *record_text, 0600, fs); !err.ok()) return err;
  HoldCleanup hold_cleanup(*parent, hold_name, record_path, in_hold, seams);
  if (Error err = Enter(seams, Step::kMakeHold); !err.ok()) return err;
  if (Error err = parent->MakeDirectory(hold_name, 0700); !err.ok()) return err;
  hold_cleanup.Made();
  // The hold directory is used through its own handle from here on, so that a link put in
  // its place cannot carry the file anywhere else.
  auto opened_hold = parent->OpenChild(hold_name);
  if (!opened_hold.ok()) return opened_hold.error();
  hold.emplace(std::move(*opened_hold));
  hold_cleanup.Opened(*hold);
  // Known by its identity before the file moves in, until Put returns: after the rollback
  // below, and whether or not the directory could then be removed.
  platform::FileInfo hold_identity;
  if (holds != nullptr) {
    auto info = hold->Stat();
    if (!info.ok()) return info.error();
    hold_identity = *info;
  }
  HoldRegistration registration(holds, hold_identity);
  if (Error err = Enter(seams, Step::kRecordName); !err.ok()) return err;
  if (Error err = WriteHoldRecord(*hold, *record_text); !err.ok()) return err;

  if (Error err = Enter(seams, Step::kMoveToHold); !err.ok()) return err;
  if (Error err = parent->Move(base, *hold, std::string(kHeldName)); !err.ok()) return err;
  in_hold = true;
  Rollback rollback(*hold, *parent, base, in_hold, seams);
  const std::string held_path = hold->Join(std::string(kHeldName));

  Error hook = Enter(seams, Step::kOpenHeld);
  Result<platform::File> held =
      hook.ok() ? hold->OpenRead(std::string(kHeldName)) : Result<platform::File>(hook);
  if (!held.ok())
    return Error::WrapText("source retained at " + held_path + ": " + held.error().text(), held.error());

  auto now = held->Stat();
  if (!now.ok()) return now.error();
  if (!now->regular || !now->SameFile(*before))
    return Error::Message("source identity changed; quarantine refused");
  auto content = ReadLimited(*held, kMaxFileBytes);
  if (!content.ok()) return content.error();
  (void)held->Close();
  if (static_cast<int64_t>(content->size()) > kMaxFileBytes || secure::Hash(*content) != expected_sha256) {
    return Error::Message("source changed since detection; quarantine refused");
  }

  // The stored texts are made valid UTF-8 here, because the item file can hold nothing
  // else: what Restore reads back then encodes to the very bytes authenticated now.
  Item item;
  item.metadata.id = std::move(*id);
  item.metadata.original = utf8::Sanitize(*absolute);
  item.metadata.sha256 = std::string(expected_sha256);
  item.metadata.detection = utf8::Sanitize(detection);
  item.metadata.created = Time::Now();
  auto aad = EncodeMetadata(item.metadata);
  if (!aad.ok()) return aad.error();
  auto nonce = secure::RandomBytes(kNonceBytes);
  if (!nonce.ok()) return nonce.error();
  auto sealed = cipher->Seal(*nonce, *content, *aad);
  if (!sealed.ok()) return sealed.error();
  item.nonce.data = std::move(*nonce);
  item.data.data = std::move(*sealed);

  if (Error err = Enter(seams, Step::kWriteItem); !err.ok()) return err;
  const std::string item_path = platform::JoinPath(vault, item.metadata.id + std::string(kItemSuffix));
  if (Error err = WriteItem(item_path, item, fs); !err.ok()) return err;

  Error removed = Enter(seams, Step::kRemoveHeld);
  if (removed.ok()) removed = hold->RemoveFile(std::string(kHeldName));
  if (!removed.ok()) {
    return Error::WrapText("encrypted copy stored but source remains at " + held_path + ": " + removed.text(),
                           removed);
  }
  in_hold = false;
  rollback.Commit();
  return std::move(item.metadata);
}

namespace {

// What EntryNames keeps: an entry by itself (never what a link points to).
using EntryFilter = std::function<bool(const platform::DirEntry& entry)>;

// The names in dir that pass keep, in byte order; a missing directory has none.
Result<std::vector<std::string>> EntryNames(platform::FileSystem& fs, const std::string& dir,
                                            const EntryFilter& keep) {
  std::vector<std::string> names;
  auto entries = fs.List(dir);
  if (!entries.ok()) {
    if (entries.error().IsNotFound()) return names;
    return entries.error();
  }
  for (platform::DirEntry& entry : *entries) {
    if (keep(entry)) names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsTemporary(const platform::DirEntry& entry) { return entry.name.starts_with(".kesto-"); }

// Reads at most kMaxHoldRecordBytes of the entry name in dir.
Result<std::string> ReadRecord(const Directory& dir, const std::string& name) {
  auto file = dir.OpenRead(name);
  if (!file.ok()) return file.error();
  auto text = ReadLimited(*file, kMaxHoldRecordBytes);
  if (!text.ok()) return text.error();
  if (static_cast<int64_t>(text->size()) > kMaxHoldRecordBytes)
    return Error::Message(dir.Join(name) + ": too large");
  return text;
}

// Settles one hold directory under the vault's exclusive lock: no Put of this vault runs.
// marker is the vault's record of it, text that record's content. Returns nothing when
// there was nothing to settle (the Put ended before the move, or cleaned up all but its
// records).
std::optional<Recovered> Settle(const std::string& vault, const std::string& marker, const std::string& text,
                                platform::FileSystem& fs) {
  HoldRecord record;
  if (Error err = json::Decode(text, record); !err.ok()) {
    Recovered failed;
    failed.error = Error::Wrap(marker, err);
    return failed;
  }
  Recovered out;
  out.original = record.original.data;
  out.detection = record.detection;
  auto fail = [&out](Error err) {
    out.outcome = Recovered::Outcome::kFailed;
    out.error = std::move(err);
    return out;
  };
  const std::string hold_name = platform::BaseName(record.hold.data);
  const std::string suffix = platform::BaseName(marker);
  if (hold_name != std::string(kHoldPrefix) + suffix) {
    return fail(Error::Message(marker + ": names another hold directory"));
  }
  // A folder or hold directory that is gone took nothing of the vault's with it: the Put
  // never made the hold, or removed it and was ended before its record.
  auto parent = Directory::Open(platform::ParentPath(record.hold.data));
  if (!parent.ok() && parent.error().IsNotFound()) {
    (void)fs.Remove(marker);
    return std::nullopt;
  }
  if (!parent.ok()) return fail(parent.error());
  auto hold = parent->OpenChild(hold_name);
  if (!hold.ok() && hold.error().IsNotFound()) {
    (void)fs.Remove(marker);
    return std::nullopt;
  }
  if (!hold.ok()) return fail(hold.error());

  const std::string held_name(kHeldName);
  auto held = hold->OpenRead(held_name);
  const bool has_file = held.ok() || !held.error().IsNotFound();
  auto beside = ReadRecord(*hold, std::string(kHoldRecordName));
  // The name record goes into the hold directory before the file does, so a directory
  // with a file but without the very same record is not one this vault made.
  if (has_file && (!beside.ok() || *beside != text)) {
    return fail(Error::Message(hold->path() + ": holds a file without its record; left alone"));
  }
  if (has_file) {
    if (!held.ok()) return fail(held.error());
    auto content = ReadLimited(*held, kMaxFileBytes);
    if (!content.ok()) return fail(content.error());
    auto held_info = held->Stat();
    if (!held_info.ok()) return fail(held_info.error());
    (void)held->Close();
    const std::string original_name = platform::BaseName(record.original.data);
    const std::string digest = secure::Hash(*content);

    // Put had given it back by a link and was ended before the held name went.
    // Only the entry itself counts, never what a link there points to: a link to the held
    // file would otherwise pass for the file given back, and the file would be removed.
    bool returned = false;
    if (auto there = platform::StatNoFollow(parent->Join(original_name)); there.ok()) {
      returned = there->regular && !there->symlink && there->SameFile(*held_info);
    }
    // Put had stored its item and was ended before the held file went: it finishes now.
    bool stored = false;
    if (!returned && IsID(record.id)) {
      Item item;
      const std::string item_path = platform::JoinPath(vault, record.id + std::string(kItemSuffix));
      if (secure::ReadJSON(item_path, item).ok() && CheckItem(item, record.id).ok() &&
          item.metadata.sha256 == digest) {
        out.item = item.metadata;
        stored = true;
      }
    }
    // Otherwise back under its name if that is free, which a link never replaces.
    if (!returned && !stored) {
      Error linked = hold->Link(held_name, *parent, original_name);
      if (linked.ok()) {
        returned = true;
      } else if (!linked.Is(ErrorKind::kAlreadyExists)) {
        return fail(linked);
      }
    }
    // The name is taken: into the vault, under its true original path and digest.
    if (!returned && !stored) {
      if (static_cast<int64_t>(content->size()) > kMaxFileBytes) return fail(NotQuarantinable());
      auto cipher = KeyForPut(vault, fs);
      if (!cipher.ok()) return fail(cipher.error());
      Item item;
      auto id = secure::Random();
      if (!id.ok()) return fail(id.error());
      item.metadata.id = std::move(*id);
      item.metadata.original = utf8::Sanitize(record.original.data);
      item.metadata.sha256 = digest;
      item.metadata.detection = utf8::Sanitize(record.detection);
      item.metadata.created = Time::Now();
      auto aad = EncodeMetadata(item.metadata);
      if (!aad.ok()) return fail(aad.error());
      auto nonce = secure::RandomBytes(kNonceBytes);
      if (!nonce.ok()) return fail(nonce.error());
      auto sealed = cipher->Seal(*nonce, *content, *aad);
      if (!sealed.ok()) return fail(sealed.error());
      item.nonce.data = std::move(*nonce);
      item.data.data = std::move(*sealed);
      const std::string item_path = platform::JoinPath(vault, item.metadata.id + std::string(kItemSuffix));
      if (Error err = WriteItem(item_path, item, fs); !err.ok()) return fail(err);
      out.item = std::move(item.metadata);
      stored = true;
    }
    if (Error err = hold->RemoveFile(held_name); !err.ok()) return fail(err);
    out.outcome = returned ? Recovered::Outcome::kReturned : Recovered::Outcome::kStored;
  }
  (void)hold->RemoveFile(std::string(kHoldRecordName));
  if (Error err = parent->RemoveEmptyDirectory(hold_name); !err.ok() && !err.IsNotFound()) {
    if (!has_file) return fail(err);
    return out;  // the file is settled; what is left of the directory is only its shell
  }
  (void)fs.Remove(marker);
  if (!has_file) return std::nullopt;
  return out;
}

}  // namespace

std::vector<Recovered> Recover(const std::string& vault, const Seams& seams) {
  platform::FileSystem& fs = FileSystemOf(seams);
  std::vector<Recovered> settled;
  auto failed = [&settled](Error err) {
    Recovered out;
    out.error = std::move(err);
    settled.push_back(std::move(out));
    return settled;
  };
  const std::string holds = HoldsOf(vault);
  auto records = EntryNames(fs, holds, [](const platform::DirEntry&) { return true; });
  if (!records.ok()) return failed(records.error());
  auto temporaries = EntryNames(fs, vault, IsTemporary);
  if (!temporaries.ok()) return failed(temporaries.error());
  if (records->empty() && temporaries->empty()) return settled;

  auto lock = platform::FileLock::Acquire(LockOf(vault), platform::FileLock::Mode::kExclusive, false);
  if (!lock.ok()) {
    // A Put runs: its hold and its item's temporary file are in use. The next use settles.
    if (lock.error().Is(ErrorKind::kWouldBlock)) return settled;
    return failed(lock.error());
  }
  // Listed again under the lock: what a Put finished meanwhile is gone.
  for (const std::string& dir : {vault, holds}) {
    auto left = EntryNames(fs, dir, IsTemporary);
    if (!left.ok()) return failed(left.error());
    for (const std::string& name : *left) (void)fs.Remove(platform::JoinPath(dir, name));
  }
  records = EntryNames(fs, holds, [](const platform::DirEntry& entry) { return !IsTemporary(entry); });
  if (!records.ok()) return failed(records.error());
  for (const std::string& name : *records) {
    const std::string marker = platform::JoinPath(holds, name);
    auto text = secure::ReadBounded(marker);
    if (!text.ok()) {
      if (!text.error().IsNotFound()) failed(text.error());
      continue;
    }
    if (auto one = Settle(vault, marker, *text, fs); one.has_value()) settled.push_back(std::move(*one));
  }
  return settled;
}

Result<std::vector<Metadata>> List(const std::string& vault) {
  auto names = EntryNames(platform::SystemFileSystem(), vault, [](const platform::DirEntry& entry) {
    // The entry's own kind: a link to a directory is not skipped as a directory.
    if (entry.type == platform::EntryType::kDirectory) return false;
    return entry.name.size() >= kItemSuffix.size() && entry.name.ends_with(kItemSuffix);
  });
  if (!names.ok()) return names.error();
  std::vector<Metadata> items;
  items.reserve(names->size());
  for (const std::string& name : *names) {
    const std::string path = platform::JoinPath(vault, name);
    const std::string_view id = std::string_view(name).substr(0, name.size() - kItemSuffix.size());
    if (!IsID(id)) return Error::Wrap(path, Error::Message("invalid quarantine ID"));
    Item item;
    if (Error err = secure::ReadJSON(path, item); !err.ok()) return err;
    if (Error err = CheckItem(item, id); !err.ok()) return Error::Wrap(path, err);
    items.push_back(std::move(item.metadata));
  }
  return items;
}

Error Restore(const std::string& vault, std::string_view id, const std::string& destination,
              const Seams& seams) {
  if (!IsID(id)) return Error::Message("invalid quarantine ID");
  Item item;
  if (Error err =
          secure::ReadJSON(platform::JoinPath(vault, std::string(id) + std::string(kItemSuffix)), item);
      !err.ok()) {
    return err;
  }
  if (Error err = CheckItem(item, id); !err.ok()) return err;

  platform::FileSystem& fs = FileSystemOf(seams);
  auto cipher = ExistingKey(vault);
  if (!cipher.ok()) return cipher.error();
  auto aad = EncodeMetadata(item.metadata);
  if (!aad.ok()) return aad.error();
  auto plaintext = cipher->Open(item.nonce.data, item.data.data, *aad);
  if (!plaintext.ok()) return plaintext.error();
  if (secure::Hash(*plaintext) != item.metadata.sha256) return Error::Message("quarantine digest mismatch");

  // Whole or not at all under its name, even when the process is killed while writing.
  auto created = secure::NewFile::Create(destination, fs);
  if (!created.ok()) return created.error();
  if (Error err = created->Write(*plaintext); !err.ok()) return err;
  return created->Commit();
}

}  // namespace kesto::quarantine
