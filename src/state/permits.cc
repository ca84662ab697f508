// Maintenance permits: markers under used-permits/ are never removed; their exclusive
// creation is the one arbitration between processes.

#include "state/permits.h"

#include <chrono>

#include "platform/file.h"
#include "platform/path.h"
#include "secure/files.h"

namespace kesto::state {
namespace {

using namespace std::chrono_literals;

// How far ahead of this machine's clock a permit may have been issued, and how long a
// permit may be valid.
constexpr auto kPermitSkew = 60s;
constexpr auto kMaxPermitLifetime = 15min;

const char kPermitInvalid[] = "maintenance permit invalid, expired or for a different device/action";

// Removes a file on every path out of a scope.
class RemoveOnExit {
 public:
  RemoveOnExit(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~RemoveOnExit() { static_cast<void>(fs_.Remove(path_)); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  platform::FileSystem& fs_;
  std::string path_;
};

}  // namespace

Result<model::Maintenance> CheckPermit(const secure::Envelope& envelope, std::string_view action,
                                       std::string_view licenses_key, std::string_view device_id, Time now) {
  if (action != "stop" && action != "uninstall") return Error::Message("invalid maintenance action");
  model::Maintenance permit;
  if (Error err = secure::Verify(secure::kKindMaintenance, envelope, licenses_key, permit); !err.ok())
    return err;
  // Durations are only ever added to an instant, so that a zero or far-off time in the
  // permit cannot overflow a difference.
  const bool valid = !permit.id.empty() && permit.device_id == device_id && permit.action == action &&
                     permit.expires > now && permit.issued <= now.Add(kPermitSkew) &&
                     permit.expires > permit.issued &&
                     permit.expires <= permit.issued.Add(kMaxPermitLifetime);
  if (!valid) return Error::Message(kPermitInvalid);
  return permit;
}

std::string Permits::PathOf(std::string_view name) const { return platform::JoinPath(dir_, name); }

Result<model::Maintenance> Permits::Verify(const secure::Envelope& envelope, std::string_view action) const {
  // One reading of the clock for the whole check.
  return CheckPermit(envelope, action, licenses_key_, device_id_, clock_());
}

Error Permits::ConsumePermit(const secure::Envelope& envelope, std::string_view action,
                             std::string_view request_id) const {
  auto permit = Verify(envelope, action);
  if (!permit.ok()) return permit.error();
  const std::string used = PathOf(kUsedPermitsDir);
  if (Error err = fs_.CreateDirectories(used, 0700); !err.ok()) return err;
  const MaintenanceReceipt receipt{*permit, std::string(request_id), clock_().UTC()};
  auto text = json::Encode(receipt);
  if (!text.ok()) return text.error();

  const std::string marker = platform::JoinPath(used, secure::Hash(permit->id));
  auto created = fs_.CreateExclusive(marker);
  if (!created.ok()) return Error::Wrap("permit already used or cannot be recorded", created.error());
  // The marker counts from here on, whatever happens to its content: a permit is never
  // usable twice because a write failed.
  platform::File file = std::move(*created);
  Error step = fs_.Write(file, *text);
  if (step.ok()) step = fs_.Sync(file);
  Error closed = fs_.Close(file);
  return step.ok() ? closed : step;
}

Error Permits::Consume(const std::string& path, std::string_view action) const {
  secure::Envelope envelope;
  if (Error err = secure::ReadNamedJSON(path, envelope); !err.ok()) return err;
  return ConsumePermit(envelope, action, "");
}

Result<std::string> Permits::Stage(const std::string& path, std::string_view action) const {
  secure::Envelope envelope;
  if (Error err = secure::ReadNamedJSON(path, envelope); !err.ok()) return err;
  if (auto permit = Verify(envelope, action); !permit.ok()) return permit.error();
  auto request_id = secure::Random();
  if (!request_id.ok()) return request_id.error();
  MaintenanceRequest request{std::move(envelope), std::string(action), std::move(*request_id)};
  if (Error err = secure::WriteJSON(PathOf(kPendingMaintenanceFile), request, fs_); !err.ok()) return err;
  return std::move(request.request_id);
}

Result<std::string> Permits::Process() const {
  const std::string pending = PathOf(kPendingMaintenanceFile);
  {
    // A request that cannot be read or decoded stays where it is, reported at every poll.
    MaintenanceRequest request;
    if (Error err = secure::ReadJSON(pending, request); !err.ok()) return err;
  }
  // The request is taken by renaming it away before it is used, and only the taken file
  // is removed: an operator staging a new request meanwhile puts a new file in place,
  // which stays for the next poll instead of being deleted unseen. Another taker that got
  // there first leaves the not-found error, the idle case.
  // A name of the form that interrupted atomic writes leave, so a request taken by a
  // process that then died looks like any other leftover.
  auto digits = secure::RandomDigits();
  if (!digits.ok()) return digits.error();
  const std::string taken = PathOf(".kesto-" + *digits);
  if (Error err = fs_.Rename(pending, taken); !err.ok()) return err;
  RemoveOnExit remove(fs_, taken);

  MaintenanceRequest request;
  if (Error err = secure::ReadJSON(taken, request); !err.ok()) return err;
  if (request.request_id.size() != 64) return Error::Message("invalid maintenance request ID");
  if (Error err = ConsumePermit(request.envelope, request.action, request.request_id); !err.ok()) return err;
  return std::move(request.action);
}

Error Permits::Confirm(const std::string& path, std::string_view action, std::string_view request_id) const {
  if (request_id.size() != 64) return Error::Message("request ID required");
  secure::Envelope envelope;
  if (Error err = secure::ReadNamedJSON(path, envelope); !err.ok()) return err;
  auto permit = Verify(envelope, action);
  if (!permit.ok()) return permit.error();
  const std::string marker = platform::JoinPath(PathOf(kUsedPermitsDir), secure::Hash(permit->id));
  MaintenanceReceipt receipt;
  if (Error err = secure::ReadJSON(marker, receipt); !err.ok()) return err;
  const bool consumed = receipt.request_id == request_id && receipt.permit.id == permit->id &&
                        receipt.permit.action == action && receipt.permit.device_id == device_id_ &&
                        receipt.consumed_at.Add(kPermitSkew) >= permit->issued;
  if (!consumed) return Error::Message("service did not consume this maintenance request");
  return Error();
}

}  // namespace kesto::state
