#include "quarantine/detection.h"

namespace kesto::quarantine {

model::Event Detection(const std::string& path, std::string_view name, std::string_view sha256,
                       const std::string* vault, const Seams& seams, OpenHolds* holds) {
  model::Event event;
  event.type = "detection";
  event.action = "reported";
  event.path = path;
  event.name = std::string(name);
  event.sha256 = std::string(sha256);
  if (vault == nullptr) return event;
  auto item = Put(*vault, path, sha256, name, seams, holds);
  if (!item.ok()) {
    event.action = "quarantine_failed";
    event.detail = item.error().text();
  } else {
    event.action = "quarantined";
    event.detail = item->id;
  }
  return event;
}

}  // namespace kesto::quarantine
