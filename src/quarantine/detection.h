#pragma once
// What becomes of a detected file, the same for every scanner (a scan run, real-time
// protection): its detection event, after quarantining it first when a vault is given.

#include <string>
#include <string_view>

#include "model/records.h"
#include "quarantine/vault.h"

namespace kesto::quarantine {

// Type "detection", path, name and digest set, action "reported". With vault, the file is
// put into it first: action "quarantined" with the item's ID as detail, or
// "quarantine_failed" with Put's error as detail.
model::Event Detection(const std::string& path, std::string_view name, std::string_view sha256,
                       const std::string* vault, const Seams& seams = {}, OpenHolds* holds = nullptr);

}  // namespace kesto::quarantine
