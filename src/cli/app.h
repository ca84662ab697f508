#pragma once
// The process's entry: takes the command from the first argument, parses the one flag set
// that every command shares, ties the run to the interrupt and terminate signals and hands
// control to the commands layer, which opens the management client of the state directory
// and runs the command named. Run computes the exit code and the error; the program's main
// prints the error and exits.
//
// This layer knows flags, dispatch and exit codes only: what a command does, and what it
// works on, is handed to Run (Commands) where the executable is assembled.

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/version.h"
#include "cli/flags.h"

namespace kesto::cli {

// The default of --data: the build's setting (a source build works in "./client-data"; an
// installed package is built with the directory its service and setup use).
std::string_view DefaultDataDirectory();

// The default of --server. Every organisation names its own server in its setup profile,
// so the default is a reserved name that never resolves.
inline constexpr std::string_view kDefaultServer = "https://updates.kesto.invalid";

// The shared flag set's values. Every command accepts every flag and reads what it needs.
struct Options {
  std::string data;
  std::string server;
  bool quarantine = false;
  std::string clamd;
  std::string listen;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds update_interval{0};
  bool apply_network = false;
  bool require_signed_binary = false;
  std::string output;
  std::string id;
  std::string permit;
  std::string action;
  std::string request_id;
  std::vector<std::string> paths;     // --path, repeatable, in the order given
  std::vector<std::string> excludes;  // --exclude, repeatable, each checked by platform::Exclusions
  bool on_access = false;             // real-time protection for the agent and the service
};

// Defines the shared flags on flags, in their order of definition, writing to options
// (which must outlive flags) and setting it to the defaults.
void DefineFlags(FlagSet& flags, Options& options);

// Where a run writes: results to out, errors, parser messages and log lines to err.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// A run's result: the process's exit code and an error (empty on success) for main to
// print as one line on the error stream.
struct Outcome {
  int code = 0;
  Error error;
  // A further line for main to print after the error, when the error has an obvious
  // remedy the user may not know of (a configuration in the installed state directory).
  std::string note{};
};

// The one writer of JSON results on standard output, made once per run: each value as
// compact JSON (map keys in ascending byte order, record fields in declared order, `<`
// `>` `&` escaped) followed by a line break.
class ResultWriter {
 public:
  explicit ResultWriter(std::ostream& out) : out_(out) {}
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  template <typename T>
  Error Write(const T& value) {
    auto text = json::Encode(value, json::Style::kCompact);
    if (!text.ok()) return text.error();
    return WriteLine(*text);
  }

  // One line of plain text and a line break, flushed.
  Error WriteLine(std::string_view line);

 private:
  std::ostream& out_;
};

// What Run hands the operation once the flags are parsed. Everything is owned by Run and
// lives until the operation returns.
struct Invocation {
  std::string_view command;
  const Context& ctx;  // ends on the interrupt or terminate signal
  const Options& options;
  const Streams& streams;
  ResultWriter& results;
};

// Every command but `version` and the setup commands, called on Run's thread.
using OperationFn = std::function<Outcome(const Invocation&)>;

// Guided setup: the command name and every argument after it, unparsed.
using SetupFn = std::function<Outcome(std::string_view command, std::span<const std::string> args,
                                      const Streams& streams)>;

struct Commands {
  // Runs the command of the invocation: opens what the commands work on (the client of
  // --data), then finds the command by exact name. REQUIRES: set when Run reaches it.
  OperationFn operation;
  // Serves `setup`, `prepare-uninstall` and `authorize-uninstall`. REQUIRES: set when Run
  // reaches it.
  SetupFn setup;
};

// The commands listed in the usage message, in its order (neither `version` nor setup).
std::span<const std::string_view> CommandNames();

// "usage: kesto update|status|...|maintenance-confirm [flags]".
std::string UsageMessage();

// What `kesto help` (also `--help`, `-help`, `-h`) prints on standard output: the usage
// line, one line per command saying what it does, and the shared flags' listing with this
// build's defaults.
std::string HelpText();

// Exit code 0 for an empty error, 2 otherwise, with the error.
inline Outcome ExitFor(Error error) { return Outcome{error.ok() ? 0 : 2, std::move(error)}; }

// Runs one invocation; args are the arguments after the program's name. The steps, the
// first that decides ends the run:
//   1. no command: exit 2 with UsageMessage(); `help`, `--help`, `-help` or `-h` as the
//      command: HelpText() on streams.out, exit 0, ignoring the rest;
//   2. a setup command: commands.setup with the rest unparsed, nothing else happens;
//   3. `version`: prints kVersion and a line break, exit 0, ignoring the rest;
//   4. the flag set named after the command parses the rest; an error (the parser has
//      written its message and listing to streams.err) ends with exit 2 and that error;
//   5. positional arguments left: exit 2, "unexpected positional arguments; use --path";
//   6. a context cancelled by the interrupt or terminate signal, until Run returns;
//   7. the result writer on streams.out;
//   8. commands.operation opens the client of --data; its error ends the run with exit 2;
//   9. it runs the command's operation; an unknown name ends with exit 2 "unknown command".
// Steps 8 and 9 belong to commands.operation (the commands layer), in that order: an
// unknown command in a directory without a valid configuration reports the configuration.
// Run may be called from any thread, but signals reach every run that is in progress.
Outcome Run(std::span<const std::string> args, const Streams& streams, const Commands& commands);

}  // namespace kesto::cli
