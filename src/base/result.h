#pragma once
// Result<T>: either a value or a non-empty Error, never "success without a value".

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kesto {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T held) : state_(std::in_place_index<0>, std::move(held)) {}       // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit by design
    assert(!std::get<1>(state_).ok() && "a Result needs a value or a non-empty error");
  }

  bool ok() const { return state_.index() == 0; }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kesto
