#pragma once
// Journal lines as the agent writes them, for the setup tests.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "model/records.h"

namespace kesto::setup {

// One event of type and action at time, as a compact JSON line.
inline std::string EventLine(std::string_view type, std::string_view action, const Time& time) {
  model::Event event;
  event.type = std::string(type);
  event.action = std::string(action);
  event.time = time;
  auto text = json::Encode(event);
  return text.ok() ? *text + "\n" : std::string();
}

}  // namespace kesto::setup
