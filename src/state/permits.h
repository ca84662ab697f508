#pragma once
// Maintenance permits of a state directory: acceptance, single-use consumption, staging
// for the running agent, the agent's poll and the operator's confirmation.
//
// A permit is accepted for an action ("stop" or "uninstall", else "invalid maintenance
// action" before any signature work) when it verifies with the administration key, names
// this device and that action, has an ID, has not expired, was issued at most 60 seconds
// ahead of now and is valid for at most 15 minutes. Each permit ID is consumed once: a
// marker created exclusively under used-permits/ is the only arbitration between
// processes. Markers are never removed.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "model/records.h"
#include "platform/file_system.h"
#include "secure/envelope.h"

namespace kesto::state {

inline constexpr std::string_view kPendingMaintenanceFile = "pending-maintenance.json";
inline constexpr std::string_view kUsedPermitsDir = "used-permits";

// pending-maintenance.json: a permit staged for the running agent.
struct MaintenanceRequest {
  secure::Envelope envelope;  // the permit as read from its file
  std::string action;
  std::string request_id;  // 64 lower-case hexadecimal characters
};

constexpr auto JsonFields(const MaintenanceRequest*) {
  return std::tuple{json::Field{"envelope", &MaintenanceRequest::envelope},
                    json::Field{"action", &MaintenanceRequest::action},
                    json::Field{"request_id", &MaintenanceRequest::request_id}};
}

// The content of a used-permit marker: which permit was consumed, for which staged request
// ("" when consumed directly) and when.
struct MaintenanceReceipt {
  model::Maintenance permit;
  std::string request_id;
  Time consumed_at;
};

constexpr auto JsonFields(const MaintenanceReceipt*) {
  return std::tuple{json::Field{"permit", &MaintenanceReceipt::permit},
                    json::Field{"request_id", &MaintenanceReceipt::request_id},
                    json::Field{"consumed_at", &MaintenanceReceipt::consumed_at}};
}

// A maintenance permit for action ("stop" or "uninstall", else "invalid maintenance
// action" before any signature work): verified with licenses_key and decoded (Verify's
// errors), with an ID, naming device_id and action, not expired at now, issued at most 60
// seconds ahead of now and valid for at most 15 minutes ("maintenance permit invalid,
// expired or for a different device/action").
Result<model::Maintenance> CheckPermit(const secure::Envelope& envelope, std::string_view action,
                                       std::string_view licenses_key, std::string_view device_id, Time now);

class Permits {
 public:
  // The permits of dir for device_id, verified with licenses_key, the time read from clock
  // (never empty), files written through fs. Holds nothing mutable; any thread, and any
  // process, may use the directory at once.
  Permits(std::string dir, std::string licenses_key, std::string device_id, std::function<Time()> clock,
          platform::FileSystem& fs)
      : dir_(std::move(dir)),
        licenses_key_(std::move(licenses_key)),
        device_id_(std::move(device_id)),
        clock_(std::move(clock)),
        fs_(fs) {}

  // Reads the permit at path and consumes it here, with no staged request.
  Error Consume(const std::string& path, std::string_view action) const;

  // Reads and accepts the permit at path and stages it for the running agent as
  // pending-maintenance.json with a fresh request ID, which it returns.
  Result<std::string> Stage(const std::string& path, std::string_view action) const;

  // The agent's poll: takes the staged request (the file's not-found error, recognisable
  // with IsNotFound, when there is none; a file that cannot be read or decoded stays and is
  // reported again), consumes its permit and returns the staged action. A request staged
  // while this runs is never lost: only the request that was taken is removed.
  Result<std::string> Process() const;

  // Succeeds when the agent consumed exactly the request request_id staged for the permit
  // at path and action (the permit must still be valid): "request ID required", the
  // marker's not-found error before the agent took it, or "service did not consume this
  // maintenance request".
  Error Confirm(const std::string& path, std::string_view action, std::string_view request_id) const;

 private:
  std::string PathOf(std::string_view name) const;
  Result<model::Maintenance> Verify(const secure::Envelope& envelope, std::string_view action) const;
  Error ConsumePermit(const secure::Envelope& envelope, std::string_view action,
                      std::string_view request_id) const;

  const std::string dir_;
  const std::string licenses_key_;
  const std::string device_id_;
  const std::function<Time()> clock_;
  platform::FileSystem& fs_;  // the staged request and the markers are written through it
};

}  // namespace kesto::state
