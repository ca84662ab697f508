// The systemd journal through libsystemd's sd_journal_sendv, the array form of
// sd_journal_send: each field travels as one "NAME=value" element, so values with line
// breaks or any other bytes arrive whole. libsystemd is loaded here rather than linked,
// because only the service sends entries and every other command would otherwise map its
// dependency chain at each start.

#include "platform/system_journal.h"

#include <sys/uio.h>

#include <vector>

#include "platform/shared_library.h"

namespace kesto::platform {
namespace {

using SendvFunction = int (*)(const struct iovec* iov, int n);

class Journal final : public SystemJournal {
 public:
  Journal(SharedLibrary library, SendvFunction sendv) : library_(std::move(library)), sendv_(sendv) {}

  Error Send(std::span<const JournalField> fields) override {
    std::vector<std::string> elements;
    elements.reserve(fields.size());
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (const JournalField& field : fields) {
      std::string& element = elements.emplace_back();
      element.reserve(field.name.size() + 1 + field.value.size());
      element.append(field.name).append("=").append(field.value);
      iov.push_back(iovec{element.data(), element.size()});
    }
    // sd_journal_sendv returns a negative errno value on failure.
    const int rc = sendv_(iov.data(), static_cast<int>(iov.size()));
    if (rc < 0) return Error::System(-rc, "sd_journal_sendv", "");
    return Error();
  }

 private:
  SharedLibrary library_;  // keeps sendv_ valid; nothing mutable, so Send needs no lock
  SendvFunction sendv_;
};

}  // namespace

Result<std::unique_ptr<SystemJournal>> SystemJournal::Open() {
  auto library = SharedLibrary::Open("libsystemd.so.0");
  if (!library.ok()) return library.error();
  auto sendv = library->Function<SendvFunction>("sd_journal_sendv");
  if (!sendv.ok()) return sendv.error();
  return std::unique_ptr<SystemJournal>(std::make_unique<Journal>(std::move(*library), *sendv));
}

}  // namespace kesto::platform
