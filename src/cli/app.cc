/*
 * Turns the command line into one call to the commands layer. Run answers help and version itself
 * and passes the setup commands on unparsed; for any other name it parses the shared flags,
 * subscribes to the signals and calls the operation with an Invocation. The name and help tables
 * only feed texts here: Run does not look a command up in them, so an unknown name still reaches
 * the operation. Failures found in Run itself end with exit code 2 and an error for the caller to
 * print.
 */
#include "cli/app.h"

#include <array>
#include <memory>
#include <sstream>

#include "cli/signals.h"

namespace kesto::cli {
namespace {

using namespace std::chrono_literals;

// The usage line lists the names in this order. The size is part of the type: a further name does
// not compile until 16 is raised, and a size too large leaves empty names in the usage line. A new
// command needs its line in kCommandHelp as well.
constexpr std::array<std::string_view, 16> kCommandNames = {
    "update",
    "status",
    "scan",
    "agent",
    "service",
    "proxy",
    "network-render",
    "network-apply",
    "download-update",
    "verify-self",
    "pin-installation",
    "quarantine-list",
    "restore",
    "maintenance-verify",
    "maintenance-request",
    "maintenance-confirm",
};

// Every command the executable serves and what it does, for the help text: the commands of
// the usage line in its order, then those it leaves out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kCommandHelp = {{
    {"update", "fetch, verify and store the signed definitions"},
    {"status", "report the installation's state as JSON"},
    {"scan", "scan the --path files and directories once"},
    {"agent", "run the agent in this console: scheduled scans and updates, the proxy"},
    {"service", "run the agent under the system's service manager"},
    {"proxy", "serve the filtering proxy on --listen"},
    {"network-render", "print the native deny rules as an nftables rule set"},
    {"network-apply", "apply the native deny rules (requires OS privileges)"},
    {"download-update", "download the signed release's executable to --output"},
    {"verify-self", "verify this executable against the signed release"},
    {"pin-installation", "pin the signed release as this executable's"},
    {"quarantine-list", "list the quarantined files"},
    {"restore", "restore the quarantined file --id to --output"},
    {"maintenance-verify", "check a signed maintenance permit for this device"},
    {"maintenance-request", "stage a maintenance permit for the running agent"},
    {"maintenance-confirm", "confirm that the agent consumed a staged request"},
    {"setup", "guided first configuration (flags of its own: kesto setup -h)"},
    {"prepare-uninstall", "save the signed uninstall permit before removal (flags of its own)"},
    {"authorize-uninstall", "ask the removal check whether removal is authorised (flags of its own)"},
    {"version", "print the version"},
    {"help", "print this help"},
}};

bool IsHelpCommand(std::string_view command) {
  return command == "help" || command == "--help" || command == "-help" || command == "-h";
}

// These commands have flags of their own, which the shared flag set would reject as undefined, so
// Run tests for them before it parses anything.
bool IsSetupCommand(std::string_view command) {
  return command == "setup" || command == "prepare-uninstall" || command == "authorize-uninstall";
}

Outcome Fail(Error error) { return Outcome{2, std::move(error)}; }

}  // namespace

#ifndef KESTO_DEFAULT_DATA_DIR
#error "KESTO_DEFAULT_DATA_DIR must name the commands' default state directory"
#endif

std::string_view DefaultDataDirectory() { return KESTO_DEFAULT_DATA_DIR; }

// Each StringVar, BoolVar and DurationVar call stores its default in the option at once, so o is
// usable even when no flag is given.
void DefineFlags(FlagSet& flags, Options& o) {
  flags.StringVar(&o.data, "data", std::string(DefaultDataDirectory()), "private client state directory");
  flags.StringVar(&o.server, "server", std::string(kDefaultServer),
                  "HTTPS update server origin (used at enrolment)");
  flags.BoolVar(&o.quarantine, "quarantine", false, "quarantine detected files (explicit opt-in)");
  flags.StringVar(&o.clamd, "clamd", "", "optional local ClamAV socket");
  flags.StringVar(&o.listen, "listen", "127.0.0.1:18097", "local protection proxy");
  flags.DurationVar(&o.interval, "interval", 15min, "scheduled scan interval");
  flags.DurationVar(&o.update_interval, "update-interval", 1h, "definition update interval");
  flags.BoolVar(&o.apply_network, "apply-network", false,
                "apply native IP deny rules (requires OS privileges)");
  flags.BoolVar(&o.require_signed_binary, "require-signed-binary", false,
                "require executable to match cached signed release");
  flags.StringVar(&o.output, "output", "", "download/restore output path");
  flags.StringVar(&o.id, "id", "", "quarantine ID");
  flags.StringVar(&o.permit, "permit", "", "signed maintenance permit");
  flags.StringVar(&o.action, "action", "", "stop or uninstall");
  flags.StringVar(&o.request_id, "request-id", "", "specific staged maintenance request to confirm");
  // The lists are emptied before Var, which records a value's current text as its default:
  // leftover paths would show up as a default in the listing and mix with the new ones.
  o.paths.clear();
  flags.Var(std::make_unique<PathsValue>(&o.paths), "path", "file/directory to scan (repeatable)");
  o.excludes.clear();
  flags.Var(std::make_unique<ExcludesValue>(&o.excludes), "exclude",
            "path or pattern to leave out of scans (repeatable)");
  flags.BoolVar(&o.on_access, "on-access", false, "scan files when written and refuse to run detected ones");
}

Error ResultWriter::WriteLine(std::string_view line) {
  out_ << line << '\n';
  // Flushing before the test brings out a write error that buffering could otherwise hide until
  // after success was reported.
  out_.flush();
  if (!out_) return Error::Message("write standard output: output stream failed");
  return Error();
}

std::span<const std::string_view> CommandNames() { return kCommandNames; }

std::string UsageMessage() {
  std::string text = "usage: kesto ";
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (i > 0) text += '|';
    text += kCommandNames[i];
  }
  text += " [flags]";
  return text;
}

std::string HelpText() {
  std::ostringstream text;
  text << UsageMessage() << "\n\nCommands:\n";
  for (const auto& [name, what] : kCommandHelp) {
    // Pads the names to one column: "scan" gets 18 spaces. A name may have at most 22 characters,
    // since the unsigned subtraction would wrap to a huge count beyond that.
    text << "  " << name << std::string(22 - name.size(), ' ') << what << '\n';
  }
  text << "\nFlags (every command accepts them all and reads those it needs):\n";
  Options options;
  // The flag set writes to the same stream, so PrintDefaults appends its listing below the
  // commands. The options are there only to receive the defaults.
  FlagSet flags("kesto", text);
  DefineFlags(flags, options);
  flags.PrintDefaults();
  return text.str();
}

Outcome Run(std::span<const std::string> args, const Streams& streams, const Commands& commands) {
  if (args.empty()) return Fail(Error::Message(UsageMessage()));
  const std::string& command = args[0];
  const std::span<const std::string> rest = args.subspan(1);

  // Help needs nothing but this build: no flags are parsed and no client is opened.
  if (IsHelpCommand(command)) {
    streams.out << HelpText();
    streams.out.flush();
    return Outcome{};
  }

  // Setup parses its own arguments and works without a configured client.
  if (IsSetupCommand(command)) {
    return commands.setup(command, rest, streams);
  }

  if (command == "version") {
    // A failure to print the version line changes nothing about the outcome.
    streams.out << kVersion << '\n';
    streams.out.flush();
    return Outcome{};
  }

  // Declared before flags because the flag set keeps pointers into it, and locals are destroyed in
  // reverse order.
  Options options;
  FlagSet flags(command, streams.err);
  DefineFlags(flags, options);
  // Help asked for after a command comes back from Parse as an error too: `scan -h` prints the
  // listing and exits with 2, while `-h` in the command's place exits with 0.
  if (Error err = flags.Parse(rest); !err.ok()) return Fail(std::move(err));
  // Parsing stops at the first argument that is no flag, so `scan dir -id x` leaves three
  // arguments here and is refused instead of running without them.
  if (!flags.Args().empty()) return Fail(Error::Message("unexpected positional arguments; use --path"));

  // Must stay in scope until the operation returns, as ctx refers to the context reached through
  // this subscription.
  auto signals = SignalSubscription::Subscribe(Context());
  if (!signals.ok()) return Fail(signals.error());
  const Context& ctx = (*signals)->context();

  ResultWriter results(streams.out);

  // Holds references to Run's locals, so an operation must not keep the invocation, or work that
  // uses it, beyond its own return.
  const Invocation invocation{command, ctx, options, streams, results};
  return commands.operation(invocation);
}

}  // namespace kesto::cli
