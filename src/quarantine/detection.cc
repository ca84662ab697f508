/*
 * Builds the event for a detected file and, when given a vault, runs Put before returning so that
 * the event carries the outcome.
 */
#include "quarantine/detection.h"

#include "model/events.h"

namespace kesto::quarantine {

model::Event Detection(const std::string& path, std::string_view name, std::string_view sha256,
                       const std::string* vault, const Seams& seams, OpenHolds* holds) {
  model::Event event = model::EventOf(model::events::kDetectionReported);
  event.path = path;
  event.name = std::string(name);
  event.sha256 = std::string(sha256);
  if (vault == nullptr) return event;
  auto item = Put(*vault, path, sha256, name, seams, holds);
  // A failed Put does not lose the detection: the event is still returned, with its path, name and
  // digest.
  if (!item.ok()) {
    event.action = std::string(model::events::kDetectionQuarantineFailed.action);
    event.detail = item.error().text();
  } else {
    event.action = std::string(model::events::kDetectionQuarantined.action);
    event.detail = item->id;
  }
  return event;
}

}  // namespace kesto::quarantine
