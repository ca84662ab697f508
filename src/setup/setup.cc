/*
 * Carries out the three setup commands. RunSetup parses the flags, fills empty seams with the
 * platform's own, puts one deadline over an interruptible context and hands all of it to a
 * Session, whose method for the command does the work. The `ready` file links the commands: Setup
 * writes it after a verified preparation, and the uninstall commands look at it before they ask
 * for a permit. Errors travel back unprinted to RunSetup, which shows them in a dialog when
 * interactive and returns exit code 2.
 */
#include "setup/setup.h"

#include <memory>
#include <tuple>

#include "base/json.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "client/client.h"
#include "client/enrol.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/process.h"
#include "scan/definitions.h"
#include "secure/files.h"
#include "setup/internal/text.h"
#include "state/events.h"

namespace kesto::setup {
namespace {

// The organisation profile (.kesto): public material only, other keys ignored.
struct Profile {
  std::string server;
  secure::Trust trust;
};

// The pointer only selects the overload for Profile and is not read. A key has to be listed here
// to be filled in.
constexpr auto JsonFields(const Profile*) {
  return std::tuple{json::Field{"server", &Profile::server}, json::Field{"trust", &Profile::trust}};
}

constexpr std::string_view kIntroduction =
    "Kesto\n\n"
    "Выберите профиль организации (.kesto), полученный от администратора. В нём адрес сервера управления "
    "и открытые ключи проверки.\n\n"
    "Пока настройка не завершена, защита выключена. Проверка сервера может занять около минуты.";
constexpr std::string_view kProfileTitle = "Выберите профиль организации (.kesto)";
constexpr std::string_view kPermitTitle = "Выберите подписанное разрешение администратора на удаление";
// The proxy address is spelled out here and in kConfigured, separately from kProxyAddress, so a
// change of port has to reach all three.
constexpr std::string_view kAlreadyRunning =
    "Kesto уже настроен. Служба работает. Локальный прокси: 127.0.0.1:18097.";
constexpr std::string_view kConfigured =
    "Kesto настроен. Служба запущена.\n\n"
    "Проверки выполняются периодически. Для фильтрации доменов укажите в браузере HTTP/HTTPS-прокси "
    "127.0.0.1:18097.\n\n"
    "Журнал и состояние доступны в каталоге данных Kesto.";
constexpr std::string_view kPermitSaved =
    "Разрешение сохранено. Теперь удалите пакет Kesto через менеджер приложений. Разрешение действует 15 "
    "минут.";
constexpr std::string_view kConfiguredLine = "Kesto configured; signed definitions and executable verified.";

constexpr std::string_view kNotConfigured = "клиент ещё не настроен";
constexpr std::string_view kPermitRequired = "требуется подписанное разрешение на удаление";

// The combined output of a child, trimmed, is kept to this many bytes.
constexpr size_t kMaxChildOutput = 65536;

// The deadline or an interrupt ended the command: its own error says so, unchanged.
bool Ended(const Error& err) { return err.Is(Context::DeadlineExceeded()) || err.Is(Context::Canceled()); }

// One set serves all three commands: a flag the chosen command does not use, such as --profile
// with prepare-uninstall, is accepted and ignored.
struct Flags {
  std::string data;
  std::string profile;
  std::string permit;
  bool interactive = false;
  bool no_start = false;
};

// One run of a command: its flags, its context and what it reaches outside.
class Session {
 public:
  // The context, clock, streams and dialogs are kept by reference and have to outlive the session;
  // flags, services and the executable's path are its own.
  Session(const Flags& flags, const Context& ctx, const cli::Streams& streams, Dialogs& dialogs,
          ServiceCommands services, std::string executable, const Clock& clock)
      : flags_(flags),
        ctx_(ctx),
        clock_(clock),
        streams_(streams),
        dialogs_(dialogs),
        services_(std::move(services)),
        executable_(std::move(executable)) {}

  Error Setup();
  Error PrepareUninstall();
  Error AuthorizeUninstall();

 private:
  std::string InData(std::string_view name) const { return platform::JoinPath(flags_.data, name); }
  Result<bool> ReadyExists() const;
  Error ChoosePermit(std::string& permit);
  bool ServiceRunning() const;
  Error StartService() const;
  // The client of the state directory for profile, opened once for the whole run: the
  // existing configuration when it is the profile's and has a token, else a freshly
  // provisioned one; *enrolled says whether it was (re)provisioned.
  Result<std::unique_ptr<client::Client>> ClientFor(const Profile& profile, bool* enrolled) const;
  // The dialog's result is dropped because the work is already done when this is called: a closed
  // or unavailable message box must not turn success into failure.
  void Inform(std::string_view text) const { std::ignore = dialogs_.Show(kInfoDialog, text); }

  Flags flags_;
  const Context& ctx_;
  const Clock& clock_;
  const cli::Streams& streams_;
  Dialogs& dialogs_;
  ServiceCommands services_;
  std::string executable_;
};

// Keeps "absent" apart from "cannot tell", because the callers treat them differently: Setup takes
// an error as not ready, while both uninstall commands refuse on it.
Result<bool> Session::ReadyExists() const {
  auto info = platform::StatNoFollow(InData(kReadyFile));
  if (info.ok()) return true;
  if (info.error().IsNotFound()) return false;
  return info.error();
}

// Any failure counts as not running, including a probe that could not be started or was cut off by
// the context.
bool Session::ServiceRunning() const {
  std::string ignored;
  return platform::RunProcess(ctx_, services_.probe, &ignored).ok();
}

// Works on a copy of the request, since the output limit is set here and services_ stays
// unchanged. A failed start reports what the child printed together with the runner's own error; a
// deadline or an interrupt is passed on as it is, so that callers can still recognise it.
Error Session::StartService() const {
  platform::ProcessRequest start = services_.start;
  start.max_output = kMaxChildOutput;
  std::string output;
  Error ran = platform::RunProcess(ctx_, start, &output);
  if (ran.ok() || Ended(ran)) return ran;
  return Error::Message("не удалось запустить службу Kesto: " + std::string(TrimSpace(output)) + " (" +
                        ran.text() + ")");
}

Result<std::unique_ptr<client::Client>> Session::ClientFor(const Profile& profile, bool* enrolled) const {
  *enrolled = false;
  auto opened = client::Client::Open(flags_.data, scan::WithDefinitionUsers());
  if (opened.ok()) {
    // An existing configuration must be the profile's, whatever its token: a different
    // profile never silently re-points this device to another server and other keys.
    const client::Config& config = (*opened)->config();
    std::string server = profile.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    if (server != config.server || profile.trust.updates != config.trust.updates ||
        profile.trust.licenses != config.trust.licenses) {
      return Error::Message("профиль организации отличается от клиента, уже настроенного на этом компьютере");
    }
    // An installation made before its state directory was private becomes so now.
    if (Error err = platform::MakePrivateDirectory(flags_.data); !err.ok()) return err;
    // A matching configuration without a token is not usable yet and goes on to enrolment.
    if (!config.token.empty()) return std::move(*opened);
  }
  // Reached when Open failed or when the matching configuration has no token. *enrolled turns true
  // only after Enrol has succeeded, and makes Setup skip its shortcut for a ready installation.
  client::EnrolReport report;
  auto config =
      client::Enrol(ctx_, flags_.data, client::Enrolment{profile.server, profile.trust, ""}, &report);
  if (!config.ok()) return config.error();
  *enrolled = true;
  if (const std::string notice = report.Notice(); !notice.empty())
    streams_.err << notice << '\n' << std::flush;
  // The configuration just written, as Open would have read it back.
  return client::Client::New(flags_.data, std::move(*config), scan::WithDefinitionUsers());
}

// The order carries the guarantees: the profile is validated before any server is contacted, the
// installation is prepared before `ready` is written, and `ready` is written before the service
// starts. An error at any step returns at once and leaves the later steps undone.
Error Session::Setup() {
  std::string profile_path = flags_.profile;
  if (flags_.interactive) {
    // Closing the introduction cancels setup before anything has been read or written.
    if (auto shown = dialogs_.Show(kInfoDialog, kIntroduction); !shown.ok()) return shown.error();
    auto chosen = dialogs_.Show(kFileDialog, kProfileTitle);
    if (!chosen.ok()) return chosen.error();
    // The file chosen in the dialog replaces whatever --profile named.
    profile_path = *chosen;
  }

  Profile profile;
  if (Error err = secure::ReadNamedJSON(profile_path, profile); !err.ok()) {
    return Error::Wrap("не удалось прочитать профиль организации", err);
  }
  if (Error err = client::ValidateURL(profile.server); !err.ok()) return err;
  if (Error err = profile.trust.Validate(); !err.ok()) return err;

  bool enrolled = false;
  auto opened = ClientFor(profile, &enrolled);
  if (!opened.ok()) return opened.error();
  client::Client& client = **opened;

  // A repeated setup of a ready installation whose service runs only checks the executable.
  if (!enrolled && !flags_.no_start) {
    auto ready = ReadyExists();
    // The order of the tests matters: the probe's child process runs only when the marker exists.
    // An unreadable marker is not an error here, it just leads to the full preparation.
    if (ready.ok() && *ready && ServiceRunning()) {
      if (Error err = client.VerifySelf(executable_); !err.ok()) return err;
      if (flags_.interactive) Inform(kAlreadyRunning);
      return Error();
    }
  }

  if (Error prepared = client.PrepareInstallation(ctx_, executable_); !prepared.ok()) {
    return Error::Wrap(
        "защита пока выключена: не удалось проверить базы и установленную сборку. Повторите настройку после "
        "проверки сервера",
        prepared);
  }
  // Since only the marker's existence is tested, it may be written only after the preparation has
  // succeeded. It stays if the start below fails; the next setup then finds the service not
  // running and prepares the installation again.
  if (Error err = secure::AtomicWrite(InData(kReadyFile), kReadyContent, 0600); !err.ok()) return err;

  if (!flags_.no_start) {
    // Taken before the start, because the agent may log its event before StartService returns.
    // With the mark at 12:00:00, an event at 12:00:01 and a return at 12:00:02, the event counts;
    // a mark taken after the return would be later than the event, and the wait would run out.
    const Time mark = clock_.Now();
    if (Error err = StartService(); !err.ok()) return err;
    const std::string journal = InData(state::kJournalFile);
    if (Error err = WaitAgentStarted(ctx_, clock_, journal, mark); !err.ok()) return err;
  }
  // Also reached with --no-start, when no service was started by this run. A failure to write the
  // result line becomes the command's error.
  if (flags_.interactive) Inform(kConfigured);
  cli::ResultWriter results(streams_.out);
  return results.WriteLine(kConfiguredLine);
}

// In interactive mode the dialog's answer replaces --permit. An empty path is refused in both
// modes, so on success permit is not empty.
Error Session::ChoosePermit(std::string& permit) {
  permit = flags_.permit;
  if (flags_.interactive) {
    auto chosen = dialogs_.Show(kFileDialog, kPermitTitle);
    if (!chosen.ok()) return chosen.error();
    permit = *chosen;
  }
  if (permit.empty()) return Error::Message(std::string(kPermitRequired));
  return Error();
}

// Copies the permit byte for byte without judging its content; whether it allows removal is
// decided by the script that AuthorizeUninstall runs.
Error Session::PrepareUninstall() {
  auto ready = ReadyExists();
  if (!ready.ok() || !*ready) return Error::Message(std::string(kNotConfigured));
  std::string permit;
  if (Error err = ChoosePermit(permit); !err.ok()) return err;

  // At most one byte more than a permit may have, without blocking: a FIFO or a device
  // named as the permit neither hangs the command nor fills its memory.
  auto file = platform::OpenForRead(permit);
  if (!file.ok()) return file.error();
  // The type is asked of the open file, not of the path, so it belongs to the very file that is
  // read below.
  auto info = file->Stat();
  if (!info.ok()) return info.error();
  if (!info->regular) return Error::Message("read " + permit + ": not a regular file");
  std::string bytes(kMaxPermitBytes + 1, '\0');
  auto read = file->ReadFull(bytes.data(), bytes.size());
  if (!read.ok()) return read.error();
  // The spare byte tells a full-size permit from an oversized one: a file of 65536 bytes reads as
  // 65536 and passes, a longer one fills all 65537 and is refused instead of being cut.
  if (*read > kMaxPermitBytes) return Error::Message("permit too large");
  // Drops the zero bytes the buffer was filled with beyond what was read.
  bytes.resize(*read);
  if (Error err = secure::AtomicWrite(InData(kUninstallPermitFile), bytes, 0600); !err.ok()) return err;
  if (flags_.interactive) Inform(kPermitSaved);
  return Error();
}

// An absolute form of path, so that a child never takes it for one of its own options.
std::string Absolute(const std::string& path) {
  auto absolute = platform::FromCurrentDirectory(path);
  return absolute.ok() ? *absolute : path;
}

Error Session::AuthorizeUninstall() {
  auto ready = ReadyExists();
  // A marker that cannot be examined must not pass for a missing one, because a missing one allows
  // removal without a permit.
  if (!ready.ok()) return Error::Message(std::string(kNotConfigured));
  // Nothing was ever set up: removal needs no permit.
  if (!*ready) return Error();
  std::string permit;
  if (Error err = ChoosePermit(permit); !err.ok()) return err;

  const std::string script = platform::JoinPath(platform::ParentPath(executable_), RemovalScriptName());
  platform::ProcessRequest request = PlatformRemovalRequest(script, Absolute(permit), Absolute(flags_.data));
  request.max_output = kMaxChildOutput;
  std::string output;
  Error ran = platform::RunProcess(ctx_, request, &output);
  // The script's exit status is the decision: zero allows the removal, anything else becomes an
  // error carrying the script's output.
  if (ran.ok() || Ended(ran)) return ran;
  return Error::Message("удаление не разрешено: " + std::string(TrimSpace(output)) + " (" + ran.text() + ")");
}

}  // namespace

cli::Outcome RunSetup(std::string_view command, std::span<const std::string> args,
                      const cli::Streams& streams, const SetupSeams& seams) {
  Flags flags;
  cli::FlagSet set(std::string(command), streams.err);
  set.StringVar(&flags.data, "data", platform::InstalledDataDirectory(), "installed private state");
  set.StringVar(&flags.profile, "profile", "", "administrator-supplied .kesto public profile");
  set.StringVar(&flags.permit, "permit", "", "signed uninstall permit");
  set.BoolVar(&flags.interactive, "interactive", false, "native setup dialogs");
  set.BoolVar(&flags.no_start, "no-start", false, "configure without starting an OS service");
  // Mistakes in the command line are returned without a dialog, even with --interactive; fail
  // takes over only from further down.
  if (Error err = set.Parse(args); !err.ok()) return cli::Outcome{2, std::move(err)};
  if (!set.Args().empty()) return cli::Outcome{2, Error::Message("unexpected setup arguments")};

  // Owns the platform's dialogs when the caller supplied none; dialogs points to whichever is used
  // and stays valid until the function returns.
  std::unique_ptr<Dialogs> own_dialogs;
  Dialogs* dialogs = seams.dialogs;
  if (dialogs == nullptr) {
    own_dialogs = PlatformDialogs();
    dialogs = own_dialogs.get();
  }
  // The text is taken for the dialog before err is moved into the outcome. A dialog that fails
  // here changes nothing: the outcome still carries the first error.
  const auto fail = [&](Error err) {
    if (flags.interactive) std::ignore = dialogs->Show(kErrorDialog, "Kesto: " + err.text());
    return cli::Outcome{2, std::move(err)};
  };

  std::string executable = seams.executable;
  if (executable.empty()) {
    auto path = platform::ExecutablePath();
    if (!path.ok()) return fail(path.error());
    executable = *path;
  }

  auto signals = cli::SignalSubscription::Subscribe(Context());
  if (!signals.ok()) return fail(signals.error());
  const Clock& clock = seams.clock != nullptr ? *seams.clock : SystemClock();
  // Derived from the signal context, so an interrupt or the deadline ends ctx, whichever comes
  // first. The time runs from here, before the first dialog opens, and the same clock later gives
  // the start mark and drives the wait for the agent.
  const auto [ctx, scope] = clock.WithTimeout((*signals)->context(), kCommandDeadline);

  Session session(flags, ctx, streams, *dialogs, seams.services ? *seams.services : PlatformServiceCommands(),
                  std::move(executable), clock);
  Error err;
  if (command == "setup") {
    err = session.Setup();
  } else if (command == "prepare-uninstall") {
    err = session.PrepareUninstall();
  } else {
    // Every other command name ends up here, so a new command needs a branch of its own above.
    err = session.AuthorizeUninstall();
  }
  if (!err.ok()) return fail(std::move(err));
  return cli::Outcome{};
}

}  // namespace kesto::setup
