/*
 * Remembers the variable's old value, or that it had none, so that the destructor knows whether to
 * set or unset it.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace kesto::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since setenv may invalidate getenv's pointer.
  if (const char* old = getenv(name_.c_str()); old != nullptr) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kesto::testing
