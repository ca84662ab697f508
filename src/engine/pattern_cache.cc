/*
 * Derives a key by feeding one hasher a header line and then the patterns, and returns an empty
 * string when any hashing step fails.
 */
#include "engine/internal/pattern_cache.h"

#include <hs.h>

#include "secure/digest.h"

namespace kesto::engine {

std::string PatternKey(const std::vector<std::string>& patterns) {
  auto hasher = secure::Sha256::New();
  if (!hasher.ok()) return {};
  std::string head = "kesto-patterns 1 ";
  head += hs_version();
  head += '\n';
  bool ok = hasher->Update(head).ok();
  for (const std::string& p : patterns) {
    // The length prefix keeps lists apart: "ab", "c" is hashed as 2:ab1:c, but "a", "bc" as
    // 1:a2:bc.
    const std::string length = std::to_string(p.size()) + ':';
    ok = ok && hasher->Update(length).ok() && hasher->Update(p).ok();
  }
  auto digest = hasher->Finish();
  return ok && digest.ok() ? *digest : std::string();
}

}  // namespace kesto::engine
