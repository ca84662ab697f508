#include "quarantine/vault.h"

#include <algorithm>
#include <exception>
#include <system_error>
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
    return Error::Message("invalid AES key size " + std::to_string(info.ok() ? info->size : static_cast<int64_t>(*n)));
  }
  key.resize(*n);
  return Cipher::New(std::move(key));
}

// The cipher of the vault's existing key, for reading items. A missing key is the
// platform's not-found error and is never replaced here: a fresh key opens none of the
// items already stored, and every later quarantine would be sealed under it instead of
// under the key that someone may still bring back.
Result<Cipher> ExistingKey(const std::string& vault) {
  auto opened = platform::OpenForRead(platform::JoinPath(vault, kKeyFile));
  if (!opened.ok()) return opened.error();
  return ReadKey(*opened);
}

// The vault's cipher for storing an item, creating the vault directory and its key when
// there is none yet.
Result<Cipher> KeyForPut(const std::string& vault, platform::FileSystem& fs) {
  if (Error err = fs.CreateDirectories(vault, 0700); !err.ok()) return err;
  const std::string path = platform::JoinPath(vault, kKeyFile);
  auto opened = platform::OpenForRead(path);
  if (!opened.ok() && opened.error().IsNotFound()) {
    if (Error err = CreateKey(path, fs); !err.ok()) return err;
    opened = platform::OpenForRead(path);
  }
  if (!opened.ok()) return opened.error();
  return ReadKey(*opened);
}

bool IsID(std::string_view id) {
  static_assert(2 * kKeyBytes == 64, "an item ID is written like a digest");
  return IsDigestText(id);
}

bool IsLowerDigest(std::string_view digest) {
  return IsLowerDigestText(digest);
}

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

// Removes the hold directory on the way out of Put; it only goes when it is empty, so a
// file that could not be given back its name stays inside it.
class HoldDirectory {
 public:
  HoldDirectory(const Directory& parent, std::string name, const Seams& seams)
      : parent_(parent), name_(std::move(name)), seams_(seams) {}
  HoldDirectory(const HoldDirectory&) = delete;
  HoldDirectory& operator=(const HoldDirectory&) = delete;
  ~HoldDirectory() {
    if (Enter(seams_, Step::kRemoveHold).ok()) (void)parent_.RemoveEmptyDirectory(name_);
  }

 private:
  const Directory& parent_;
  std::string name_;
  const Seams& seams_;
};

// Gives the held file back its name on every way out until Commit: a hard link first,
// which never replaces a file that has appeared under the name meanwhile, then the
// removal of the held name, only once the link exists. Its failures are not reported;
// the error of the step that failed is what the caller returns.
class Rollback {
 public:
  Rollback(const Directory& hold, const Directory& parent, std::string base, const Seams& seams)
      : hold_(hold), parent_(parent), base_(std::move(base)), seams_(seams) {}
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (committed_) return;
    if (!Enter(seams_, Step::kLinkBack).ok()) return;
    if (!hold_.Link(std::string(kHeldName), parent_, base_).ok()) return;
    if (!Enter(seams_, Step::kUnlinkHeld).ok()) return;
    (void)hold_.RemoveFile(std::string(kHeldName));
  }
  void Commit() { committed_ = true; }

 private:
  const Directory& hold_;
  const Directory& parent_;
  std::string base_;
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
  return std::any_of(open_.begin(), open_.end(), [&dir](const platform::FileInfo& open) { return open.SameFile(dir); });
}

void OpenHolds::Add(const platform::FileInfo& dir) {
  std::lock_guard lock(mu_);
  open_.push_back(dir);
}

void OpenHolds::Remove(const platform::FileInfo& dir) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [&dir](const platform::FileInfo& open) { return open.SameFile(dir); });
  if (it != open_.end()) open_.erase(it);
}

Result<std::string> EncodeMetadata(const Metadata& metadata) { return json::Encode(metadata, json::Style::kCompact); }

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

  const std::filesystem::path split = platform::PathFromText(*absolute);
  const std::string base = platform::TextFromPath(split.filename());
  if (Error err = Enter(seams, Step::kOpenParent); !err.ok()) return err;
  auto parent = Directory::Open(platform::TextFromPath(split.parent_path()));
  if (!parent.ok()) return parent.error();

  auto hold_suffix = secure::Random();
  if (!hold_suffix.ok()) return hold_suffix.error();
  const std::string hold_name = std::string(kHoldPrefix) + *hold_suffix;
  if (Error err = Enter(seams, Step::kMakeHold); !err.ok()) return err;
  if (Error err = parent->MakeDirectory(hold_name, 0700); !err.ok()) return err;
  HoldDirectory hold_cleanup(*parent, hold_name, seams);
  // The hold directory is used through its own handle from here on, so that a link put in
  // its place cannot carry the file anywhere else.
  auto hold = parent->OpenChild(hold_name);
  if (!hold.ok()) return hold.error();
  // Known by its identity before the file moves in, until Put returns: after the rollback
  // below, and whether or not the directory could then be removed.
  platform::FileInfo hold_identity;
  if (holds != nullptr) {
    auto info = hold->Stat();
    if (!info.ok()) return info.error();
    hold_identity = *info;
  }
  HoldRegistration registration(holds, hold_identity);

  if (Error err = Enter(seams, Step::kMoveToHold); !err.ok()) return err;
  if (Error err = parent->Move(base, *hold, std::string(kHeldName)); !err.ok()) return err;
  Rollback rollback(*hold, *parent, base, seams);
  const std::string held_path = hold->Join(std::string(kHeldName));

  Error hook = Enter(seams, Step::kOpenHeld);
  Result<platform::File> held = hook.ok() ? hold->OpenRead(std::string(kHeldName)) : Result<platform::File>(hook);
  if (!held.ok()) return Error::WrapText("source retained at " + held_path + ": " + held.error().text(), held.error());

  auto now = held->Stat();
  if (!now.ok()) return now.error();
  if (!now->regular || !now->SameFile(*before)) return Error::Message("source identity changed; quarantine refused");
  auto content = ReadLimited(*held, kMaxFileBytes);
  if (!content.ok()) return content.error();
  (void)held->Close();
  if (static_cast<int64_t>(content->size()) > kMaxFileBytes || secure::Hash(*content) != expected_sha256) {
    return Error::Message("source changed since detection; quarantine refused");
  }

  // The stored texts are made valid UTF-8 here, because the item file can hold nothing
  // else: what Restore reads back then encodes to the very bytes authenticated now.
  Item item;
  auto id = secure::Random();
  if (!id.ok()) return id.error();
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
  rollback.Commit();
  return std::move(item.metadata);
}

Result<std::vector<Metadata>> List(const std::string& vault) {
  std::vector<std::string> names;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::PathFromText(vault), ec);
    if (ec) {
      Error err = Error::System(ec.value(), "open", vault);
      if (err.IsNotFound()) return std::vector<Metadata>();
      return err;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind;
      // The entry's own kind: a link to a directory is not skipped as a directory.
      if (it->symlink_status(kind).type() == std::filesystem::file_type::directory) continue;
      std::string name = platform::TextFromPath(it->path().filename());
      if (name.size() < kItemSuffix.size() || !name.ends_with(kItemSuffix)) continue;
      names.push_back(std::move(name));
    }
    if (ec) return Error::System(ec.value(), "readdir", vault);
  } catch (const std::exception& e) {
    return Error::Message(std::string("list ") + vault + ": " + e.what());
  }
  std::sort(names.begin(), names.end());
  std::vector<Metadata> items;
  items.reserve(names.size());
  for (const std::string& name : names) {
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

Error Restore(const std::string& vault, std::string_view id, const std::string& destination, const Seams& seams) {
  if (!IsID(id)) return Error::Message("invalid quarantine ID");
  Item item;
  if (Error err = secure::ReadJSON(platform::JoinPath(vault, std::string(id) + std::string(kItemSuffix)), item); !err.ok()) {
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
