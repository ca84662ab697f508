#pragma once
// Child processes: run a program with its standard input fed from memory and its output
// collected, under a cancellation context. posix/process.cc and windows/process.cc
// implement it. Used by the native deny rules (PowerShell, nft), the service control of
// setup (PowerShell, systemctl) and the native dialogs (PowerShell, zenity).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kesto::platform {

// The error of a program that ran and failed: it exited with a non-zero status ("exit
// status 3") or was ended by a signal ("signal 9"). Errors wrapping it are recognisable
// with Is().
const Error& ErrProcessFailed();

// Which of the child's output streams are collected.
enum class Capture {
  kCombined,        // standard output and standard error together
  kStandardOutput,  // standard output only; standard error goes to the null device
  kNothing,         // both go to the null device
};

struct ProcessRequest {
  std::string program;            // a full path; never looked up on a search path here
  std::vector<std::string> args;  // not counting the program itself
  std::string_view input;         // written to standard input, which is then closed
  Capture capture = Capture::kCombined;
  size_t max_output = 65536;  // the first bytes kept; the rest is read and dropped
  // Set in the child's environment on top of this process's own (UTF-8 names and values).
  std::vector<std::pair<std::string, std::string>> environment;
};

// Runs the request's program and returns once it has ended, with the collected output in
// *output.
//
// When ctx ends first, the program is killed (on POSIX with its whole process group, on
// Windows with its job) and ctx's error is returned. Other errors: the system's error when
// the program cannot be started (IsNotFound() for a missing program), or an error wrapping
// ErrProcessFailed().
Error RunProcess(const Context& ctx, const ProcessRequest& request, std::string* output);

// The same with the output of both streams collected, the first max_output bytes kept.
Error RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view input, size_t max_output, std::string* output);

// An environment variable as UTF-8, nullopt when it is not set.
std::optional<std::string> GetEnvironment(const std::string& name);

// The first regular, executable file named name in the absolute directories of PATH, in
// their order; empty and relative entries (which would mean the working directory) are
// skipped. nullopt when there is none.
std::optional<std::string> FindOnPath(std::string_view name);

// Windows PowerShell at its fixed place: SystemRoot (or C:\Windows when it is empty or
// unset) joined with System32, WindowsPowerShell, v1.0 and powershell.exe by this
// platform's path rules. Every PowerShell child starts from here, never from a search.
std::string PowerShellPath();

}  // namespace kesto::platform
