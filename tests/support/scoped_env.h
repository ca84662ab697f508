#pragma once
// Sets (or with std::nullopt removes) one environment variable of this process for the
// lifetime of the object, restoring the earlier value afterwards. Not for tests that run
// threads reading the environment at the same time.

#include <optional>
#include <string>

namespace kesto::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kesto::testing
