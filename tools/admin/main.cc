// kesto-admin: the administrator's tool. Makes key pairs, signs definitions and release
// manifests for the management server, issues maintenance permits, writes the
// organisation profile, and enrols a device's state directory from a profile.

#include <functional>
#include <iostream>
#include <map>

#include "admin/admin.h"
#include "cli/args.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "client/enrol.h"
#include "secure/files.h"

namespace {

using namespace kesto;
using namespace std::chrono_literals;

// Shown by main when the subcommand is missing or unknown. Faults in a known subcommand's flags do
// not print it.
constexpr std::string_view kUsage =
    "usage: kesto-admin keygen|sign-definitions|sign-release|permit|profile|enrol [flags]\n"
    "  keygen            --out PREFIX                 make PREFIX.key (private, 0600) and PREFIX.pub\n"
    "  sign-definitions  --key K --in DRAFT --out F   sign a definitions draft with the update key\n"
    "  sign-release      --key K --version V --sequence N --artifact os/arch=FILE ... --out F\n"
    "  permit            --key K --device ID --action stop|uninstall --out F\n"
    "  profile           --server URL --updates U.pub --licenses L.pub --out F.kesto\n"
    "  enrol             --data DIR --profile F.kesto [--code-file F]\n";

// Returns the exit status as well as printing, so a subcommand can end with "return Fail(err)".
// Every failure in this tool exits with 2.
int Fail(const Error& err) {
  std::cerr << "kesto-admin: " << err.text() << '\n';
  return 2;
}

// Parses flags for one subcommand; false when the run is over (the parser has spoken).
bool ParseFlags(cli::FlagSet& flags, std::span<const std::string> args, int& code) {
  // On failure code holds the exit status the subcommand must return. On success it is left as it
  // was. A parse error is not printed again here, while stray positional arguments are reported
  // through Fail.
  if (Error err = flags.Parse(args); !err.ok()) {
    code = 2;
    return false;
  }
  if (!flags.Args().empty()) {
    code = Fail(Error::Message("unexpected positional arguments"));
    return false;
  }
  return true;
}

// Takes pointers to the flag variables and reads them when called, so it belongs after ParseFlags.
// A flag given with an empty value counts as missing, and only the first missing one, in list
// order, is named.
Error Required(std::initializer_list<std::pair<std::string_view, const std::string*>> flags) {
  for (const auto& [name, value] : flags) {
    if (value->empty()) return Error::Message("--" + std::string(name) + " is required");
  }
  return Error();
}

// --artifact os/arch=path, repeatable.
class ArtifactsValue final : public cli::FlagValue {
 public:
  // Keeps a pointer it does not own, so the vector must outlive the flag set that holds this
  // value.
  explicit ArtifactsValue(std::vector<tools::ArtifactFile>* target) : target_(target) {}
  // Appends one entry per call, which is what makes the flag repeatable. Empty parts are let
  // through here; tools::SignRelease refuses an empty os or arch.
  Error Set(std::string_view text) override {
    // Splits at the first '/' and the first '='. In "linux/amd64=build/agent" these stand at 5 and
    // 11, giving "linux", "amd64" and "build/agent". The path may hold more of both characters.
    const size_t slash = text.find('/');
    const size_t equals = text.find('=');
    // The order test catches text such as "linux=out/agent", where the only slash belongs to the
    // path. Without it the length computed for arch would wrap around.
    if (slash == std::string_view::npos || equals == std::string_view::npos || slash > equals) {
      return Error::Message("want os/arch=path");
    }
    target_->push_back(tools::ArtifactFile{std::string(text.substr(0, slash)),
                                           std::string(text.substr(slash + 1, equals - slash - 1)),
                                           std::string(text.substr(equals + 1))});
    return Error();
  }
  std::string String() const override { return std::string(); }

 private:
  std::vector<tools::ArtifactFile>* target_;
};

// Missing text becomes 0, and each caller gives that its own meaning: for definitions it keeps the
// draft's number, while a release with 0 is refused. Signs and spaces are invalid, and leading
// zeros are harmless, so "007" is 7.
Result<uint64_t> ParseSequence(const std::string& text) {
  if (text.empty()) return uint64_t{0};
  uint64_t value = 0;
  for (char c : text) {
    // The limit is tested before multiplying, so that value * 10 plus any digit still fits in 64
    // bits. It is slightly strict: 18446744073709551609 is the largest number accepted, and the
    // six above it that would fit are refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return Error::Message("invalid --sequence");
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

int Keygen(std::span<const std::string> args) {
  std::string out;
  cli::FlagSet flags("kesto-admin keygen", std::cerr);
  flags.StringVar(&out, "out", "", "path prefix of the key pair (PREFIX.key, PREFIX.pub)");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  if (Error err = Required({{"out", &out}}); !err.ok()) return Fail(err);
  // The .key and .pub endings are added by MakeKeyPair, so out stays a bare prefix.
  auto key = tools::MakeKeyPair(out);
  if (!key.ok()) return Fail(key.error());
  // Only the path of the private key is printed, never its text. The public key is shown in full,
  // in the form ReadPublicKey returns.
  std::cout << "private key: " << out << ".key (keep it secret)\n" << "public key:  " << *key << '\n';
  return 0;
}

int SignDefinitions(std::span<const std::string> args) {
  std::string key_path, in, out, sequence;
  std::chrono::nanoseconds valid_for{};
  cli::FlagSet flags("kesto-admin sign-definitions", std::cerr);
  flags.StringVar(&key_path, "key", "", "the update private key");
  flags.StringVar(&in, "in", "", "the definitions draft (JSON)");
  flags.StringVar(&out, "out", "", "the envelope to write (the server's definitions.json)");
  flags.StringVar(&sequence, "sequence", "", "sequence number (replaces the draft's)");
  flags.DurationVar(&valid_for, "valid-for", 168h, "validity when the draft has no expires_at");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  // The sequence is not demanded here because the draft may carry one. If neither does,
  // tools::SignDefinitions refuses the 0.
  if (Error err = Required({{"key", &key_path}, {"in", &in}, {"out", &out}}); !err.ok()) return Fail(err);
  // Parsed before the key is loaded, so a mistyped number ends the run without the private key
  // being read.
  auto number = ParseSequence(sequence);
  if (!number.ok()) return Fail(number.error());
  auto key = tools::SigningKey::Load(key_path);
  if (!key.ok()) return Fail(key.error());
  // The validity matters only for a draft without an expiry; one that is already set there wins
  // over the flag.
  auto signed_set = tools::SignDefinitions(*key, in, out, tools::DefinitionsOptions{*number, valid_for}, Time::Now());
  if (!signed_set.ok()) return Fail(signed_set.error());
  // The counts come from the returned record, so they describe what was signed, including a
  // sequence replaced by the flag.
  std::cout << "signed definitions " << signed_set->sequence << " (" << signed_set->rules.size() << " rules, "
            << signed_set->blocked_domains.size() << " domains, " << signed_set->blocked_networks.size()
            << " networks) into " << out << '\n';
  return 0;
}

int SignRelease(std::span<const std::string> args) {
  std::string key_path, out, sequence;
  tools::ReleaseOptions options;
  cli::FlagSet flags("kesto-admin sign-release", std::cerr);
  flags.StringVar(&key_path, "key", "", "the update private key");
  flags.StringVar(&options.version, "version", "", "the program version the release carries");
  flags.StringVar(&sequence, "sequence", "", "release sequence number");
  flags.DurationVar(&options.valid_for, "valid-for", 720h, "how long the manifest is valid");
  // Writes through a pointer into options, which is declared before flags and therefore outlives
  // it.
  flags.Var(std::make_unique<ArtifactsValue>(&options.artifacts), "artifact", "os/arch=executable (repeatable)");
  flags.StringVar(&options.artifacts_dir, "artifacts", "", "directory to copy executables to, named by digest");
  flags.StringVar(&out, "out", "", "the envelope to write (the server's release.json)");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  // Version and sequence are also needed, but tools::SignRelease checks them, after the key has
  // been loaded.
  if (Error err = Required({{"key", &key_path}, {"out", &out}}); !err.ok()) return Fail(err);
  auto number = ParseSequence(sequence);
  if (!number.ok()) return Fail(number.error());
  options.sequence = *number;
  auto key = tools::SigningKey::Load(key_path);
  if (!key.ok()) return Fail(key.error());
  auto release = tools::SignRelease(*key, options, out, Time::Now());
  if (!release.ok()) return Fail(release.error());
  std::cout << "signed release " << release->sequence << " (" << release->version << ") into " << out << '\n';
  return 0;
}

int Permit(std::span<const std::string> args) {
  std::string key_path, out;
  tools::PermitOptions options;
  cli::FlagSet flags("kesto-admin permit", std::cerr);
  flags.StringVar(&key_path, "key", "", "the administration private key");
  flags.StringVar(&options.device_id, "device", "", "the device ID (device_id of its config.json)");
  flags.StringVar(&options.action, "action", "", "stop or uninstall");
  flags.DurationVar(&options.valid_for, "valid-for", 15min, "validity, at most 15m");
  flags.StringVar(&out, "out", "", "the permit file to create");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  // An empty device or action is not caught here; IssuePermit refuses both, along with a validity
  // outside its range.
  if (Error err = Required({{"key", &key_path}, {"out", &out}}); !err.ok()) return Fail(err);
  auto key = tools::SigningKey::Load(key_path);
  if (!key.ok()) return Fail(key.error());
  auto permit = tools::IssuePermit(*key, options, out, Time::Now());
  if (!permit.ok()) return Fail(permit.error());
  // The permit file exists by now, so a time that cannot be formatted leaves a blank in the
  // message and does not fail the command.
  auto expires = FormatRFC3339(permit->expires);
  std::cout << "permit " << permit->id << " to " << permit->action << " until " << (expires.ok() ? *expires : "")
            << " written to " << out << '\n';
  return 0;
}

int Profile(std::span<const std::string> args) {
  std::string server, updates, licenses, out;
  cli::FlagSet flags("kesto-admin profile", std::cerr);
  flags.StringVar(&server, "server", "", "the management server origin");
  flags.StringVar(&updates, "updates", "", "the update public key file (.pub)");
  flags.StringVar(&licenses, "licenses", "", "the administration public key file (.pub)");
  flags.StringVar(&out, "out", "", "the profile to write (.kesto)");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  if (Error err = Required({{"server", &server}, {"updates", &updates}, {"licenses", &licenses}, {"out", &out}});
      !err.ok()) {
    return Fail(err);
  }
  tools::Profile profile;
  profile.server = server;
  // Each file is checked while it is read, so a bad key is reported with its own path before any
  // profile is written.
  auto updates_key = tools::ReadPublicKey(updates);
  if (!updates_key.ok()) return Fail(updates_key.error());
  auto licenses_key = tools::ReadPublicKey(licenses);
  if (!licenses_key.ok()) return Fail(licenses_key.error());
  // Filled by position, update key first and administration key second. Both are plain text, so
  // swapping them would still compile.
  profile.trust = secure::Trust{*updates_key, *licenses_key};
  if (Error err = tools::WriteProfile(profile, out); !err.ok()) return Fail(err);
  // Shows the server as it was typed; the stored one may lack its trailing slashes.
  std::cout << "profile for " << server << " written to " << out << '\n';
  return 0;
}

int Enrol(std::span<const std::string> args) {
  std::string data, profile_path, code_file;
  cli::FlagSet flags("kesto-admin enrol", std::cerr);
  flags.StringVar(&data, "data", "./client-data", "the device's private state directory");
  flags.StringVar(&profile_path, "profile", "", "the organisation profile (.kesto)");
  flags.StringVar(&code_file, "code-file", "", "file with the server's enrolment code, if it asks for one");
  int code = 0;
  if (!ParseFlags(flags, args, code)) return code;
  if (Error err = Required({{"profile", &profile_path}}); !err.ok()) return Fail(err);
  tools::Profile profile;
  if (Error err = secure::ReadJSON(profile_path, profile); !err.ok()) return Fail(Error::Wrap("read profile", err));
  client::Enrolment enrolment{profile.server, profile.trust, ""};
  if (!code_file.empty()) {
    auto text = secure::ReadBounded(code_file);
    if (!text.ok()) return Fail(text.error());
    enrolment.code = std::move(*text);
    while (!enrolment.code.empty() && (enrolment.code.back() == '\n' || enrolment.code.back() == '\r')) {
      enrolment.code.pop_back();
    }
  }
  auto signals = cli::SignalSubscription::Subscribe(Context());
  if (!signals.ok()) return Fail(signals.error());
  client::EnrolReport report;
  auto config = client::Enrol((*signals)->context(), data, enrolment, &report);
  if (!config.ok()) return Fail(config.error());
  if (const std::string notice = report.Notice(); !notice.empty()) std::cerr << notice << '\n';
  std::cout << "enrolled device " << config->device_id << " with " << config->server << " in " << data << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = cli::ProgramArguments(argc, argv);
  // The transparent comparator std::less<> allows lookups by other string types. Each handler
  // takes the arguments after its name and returns the exit status.
  const std::map<std::string, std::function<int(std::span<const std::string>)>, std::less<>> commands = {
      {"keygen", Keygen},   {"sign-definitions", SignDefinitions}, {"sign-release", SignRelease},
      {"permit", Permit},   {"profile", Profile},                  {"enrol", Enrol},
  };
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const auto it = commands.find(args[0]);
  if (it == commands.end()) {
    std::cerr << kUsage;
    return 2;
  }
  // Ordinary failures come back as Error values. This catches what the standard library throws,
  // such as a failed allocation, and ends with the same message form and status.
  try {
    // Drops the subcommand name. With nothing after it the span is empty, and the handler's own
    // checks report what is missing. The span points into args, which lives until main returns.
    return it->second(std::span<const std::string>(args).subspan(1));
  } catch (const std::exception& e) {
    return Fail(Error::Message(e.what()));
  }
}
