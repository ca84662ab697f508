#pragma once
// Child processes for the native rules: run a program with its standard input fed from
// memory and its output collected, under a cancellation context. posix/process.cc and
// windows/process.cc implement it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kesto::network {

// The error of a program that ran and failed: it exited with a non-zero status ("exit
// status 3") or was ended by a signal ("signal 9"). Errors wrapping it are recognisable
// with Is().
const Error& ErrProcessFailed();

// Runs program with args (not counting the program itself), writes input to its standard
// input and closes it, and collects its standard output and standard error together into
// *output, keeping the first max_output bytes and reading (and dropping) the rest. Returns
// once the program has ended.
//
// When ctx ends first, the program is killed (on POSIX with its whole process group, on
// Windows with its job) and ctx's error is returned. Other errors: the system's error when
// the program cannot be started (IsNotFound() for a missing program), or an error wrapping
// ErrProcessFailed().
Error RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view input, size_t max_output, std::string* output);

// An environment variable as UTF-8, nullopt when it is not set.
std::optional<std::string> GetEnvironment(const std::string& name);

}  // namespace kesto::network
