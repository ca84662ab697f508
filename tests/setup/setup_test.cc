// The three setup commands run in-process against the real local management server, with
// stand-ins on PATH for systemctl and beside the executable for the removal script, and a
// recording fake for the dialogs (the dialogs themselves have their own tests).

#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "client/helpers.h"
#include "journal_lines.h"
#include "platform/file.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kesto::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::StandIn;
using testing::TempDir;

// The expected texts are Russian: "the client is not configured yet" here, and below "the
// organisation profile differs from the client already configured on this computer".
constexpr char kNotConfigured[] = "клиент ещё не настроен";
constexpr char kDiffers[] = "профиль организации отличается от клиента, уже настроенного на этом компьютере";
constexpr char kConfiguredLine[] = "Kesto configured; signed definitions and executable verified.\n";

// Dialogs that record what they were asked and answer from a script.
class RecordingDialogs : public Dialogs {
 public:
  struct Shown {
    std::string kind;
    std::string prompt;
  };
  Result<std::string> Show(std::string_view kind, std::string_view prompt) override {
    // Recorded before the answer is chosen, so a cancelled file dialog is counted in shown as
    // well.
    shown.push_back(Shown{std::string(kind), std::string(prompt)});
    if (kind == kFileDialog) {
      // An unset file_answer plays the user who cancels.
      if (!file_answer) return ErrDialog();
      return *file_answer;
    }
    return std::string();
  }
  std::optional<std::string> file_answer;
  std::vector<Shown> shown;
};

// What one Run() left behind. err is the text written to the error stream, while error is the text
// of the outcome's own error; a command can fill either one without the other.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::string error;
};

// A function, because server_ is built by a default member initializer, which needs its options as
// a single expression.
testing::LoopbackServer::Options TokenServer() {
  testing::LoopbackServer::Options options;
  options.require_tokens = true;
  return options;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest()
      : path_("PATH", bin_.path().string() + ":/usr/bin:/bin"),
        journal_env_("KESTO_TEST_JOURNAL", Data() + "/events.ndjson") {}

  // The published release is made for the same bytes that are written as the executable, so
  // verification succeeds until a test changes one of the two. The profile comes last, from the
  // running server's origin and the keys that signed both publications.
  void SetUp() override {
    executable_ = install_.WriteFile("kesto", bytes_);
    client::PublishDefinitions(server_, keys_.updates);
    client::PublishRelease(server_, keys_.updates, client::ReleaseFor(1, bytes_, Time::Now()));
    profile_ = WriteProfile(server_.origin(), keys_.trust());
  }

  std::string Data() const { return state_.Join("data"); }

  std::string WriteProfile(const std::string& server, const secure::Trust& trust,
                           std::string name = "org.kesto") {
    // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
    // The member "other" is one the profile does not define, and setups with it succeed: unknown
    // members have to be ignored.
    return scratch_.WriteFile(name, R"({"server":")" + server + R"(","trust":{"updates_ed25519":")" +
                                        trust.updates + R"(","licenses_ed25519":")" + trust.licenses +
                                        R"("},"other":1})");
  }

  // systemctl: "enable" starts an agent that records its start at once (or does what
  // enable_tail says); "is-active" answers with active_status.
  void InstallSystemctl(const std::string& enable_tail = "", int active_status = 3) {
    const std::string started =
        "printf '{\"time\":\"%s\",\"type\":\"agent\",\"action\":\"started\"}\\n' "
        "\"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$KESTO_TEST_JOURNAL\"; exit 0";
    systemctl_.emplace(bin_, "systemctl",
                       "case \"$1\" in\n"
                       "  enable) " +
                           (enable_tail.empty() ? started : enable_tail) +
                           " ;;\n"
                           "  is-active) exit " +
                           std::to_string(active_status) +
                           " ;;\n"
                           "esac\nexit 9");
  }

  // What a start that hangs leaves before it does.
  std::string HangMarker() const { return scratch_.Join("start-hangs"); }

  // Runs one command in this process with its streams, dialogs, executable and clock replaced.
  // args starts with the command name and must not be empty, since front() is taken from it.
  Ran Run(std::vector<std::string> args, Dialogs* dialogs = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    const cli::Streams streams{out, err};
    SetupSeams seams;
    seams.dialogs = dialogs != nullptr ? dialogs : &dialogs_;
    seams.executable = executable_;
    // The command's own clock, moved by the thread below (its only user besides the
    // command; it stops before the clock goes): one look of the readiness wait whenever
    // setup waits on it, and past the command's deadline once a start that hangs has left
    // HangMarker(), so that neither period is waited for.
    testing::ManualClock clock;
    seams.clock = &clock;
    std::atomic<bool> returned{false};
    std::thread mover([&clock, &returned, marker = HangMarker()] {
      while (!returned.load()) {
        if (clock.WaitForWaiter(20ms)) {
          clock.Advance(kReadinessTick);
        } else if (std::error_code ec; fs::remove(marker, ec)) {
          // remove() returns true only when it deleted the marker, so one hanging start moves the
          // clock past the deadline once. The error_code overload matters too: an exception
          // leaving this thread would end the whole process.
          clock.Advance(kCommandDeadline);
        }
      }
    });
    const std::string command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const cli::Outcome outcome = RunSetup(command, rest, streams, seams);
    // Set before the join, because the mover loops until it sees this; the other way round the
    // join would never return.
    returned = true;
    mover.join();
    return Ran{outcome.code, out.str(), err.str(), outcome.error.text()};
  }

  Ran SetupWithProfile(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"setup", "--data", Data(), "--profile", profile_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // Reads the file again at each call, so it shows what the latest run left on disk. A file that
  // does not decode fails the test but still returns a Config.
  client::Config Config() const {
    client::Config config;
    EXPECT_TRUE(json::Decode(ReadFile(Data() + "/config.json"), config).ok());
    return config;
  }

  // The order of the members counts. path_ takes its value from bin_ and journal_env_ from Data(),
  // which reads state_, so the directories have to be constructed before the environment entries.
  TempDir bin_;
  TempDir state_;
  TempDir scratch_;
  TempDir install_;
  ScopedEnv path_;
  ScopedEnv journal_env_;
  // Tokens are handed out at enrolment, as a production server does.
  testing::LoopbackServer server_{TokenServer()};
  testing::TrustKeys keys_;
  // Never executed, so any text will do; it only has to match what the published release was made
  // for.
  const std::string bytes_ = "the kesto executable under test";
  std::string executable_;
  std::string profile_;
  // Empty until InstallSystemctl() is called, so a test must call that before it dereferences
  // this.
  std::optional<StandIn> systemctl_;
  RecordingDialogs dialogs_;
};

TEST_F(SetupTest, ConfiguresStartsAndWaitsForTheAgent) {
  InstallSystemctl();
  const Ran r = SetupWithProfile();
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, kConfiguredLine);
  EXPECT_EQ(systemctl_->Args(), (std::vector<std::string>{"enable", "--now", "kesto.service"}));

  EXPECT_EQ(ReadFile(Data() + "/ready"), "signed installation configured\n");
  auto info = platform::StatNoFollow(Data() + "/ready");
  ASSERT_TRUE(info.ok());
  // The mask drops the file type and leaves the permission bits: readable and writable by the
  // owner, nothing for others.
  EXPECT_EQ(info->mode & 0777, 0600u);
  const client::Config config = Config();
  EXPECT_EQ(config.server, server_.origin());
  EXPECT_FALSE(config.token.empty()) << "enrolled for a token";
  // The pin is a byte-for-byte copy of the release that was fetched, signature envelope included.
  // Later runs check the executable against it.
  EXPECT_EQ(ReadFile(Data() + "/installed-release.json"), ReadFile(Data() + "/release.json")) << "pinned";
  EXPECT_TRUE(fs::exists(Data() + "/definitions.json"));
}

// A management server that has only the four endpoints every such server has (no
// /v1/enrol) gets a device configured without a token, and setup says so.
TEST_F(SetupTest, AServerWithoutEnrolmentGetsADeviceWithoutAToken) {
  testing::LoopbackServer::Options options;
  options.enrolment = false;
  testing::LoopbackServer four(options);
  client::PublishDefinitions(four, keys_.updates);
  client::PublishRelease(four, keys_.updates, client::ReleaseFor(1, bytes_, Time::Now()));
  InstallSystemctl();
  const Ran r =
      Run({"setup", "--data", Data(), "--profile", WriteProfile(four.origin(), keys_.trust(), "four.kesto")});
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, kConfiguredLine);
  EXPECT_EQ(
      r.err,
      "the server has no enrolment endpoint (POST /v1/enrol answered HTTP 404): this device is configured "
      "without a bearer token\n");
  const client::Config config = Config();
  EXPECT_EQ(config.server, four.origin());
  EXPECT_EQ(config.token, "");
  // Exactly one request: the 404 is taken as the answer and not retried, and setup goes on to the
  // definitions and the release.
  EXPECT_EQ(four.CountFor("/v1/enrol"), 1u);
  EXPECT_EQ(four.CountFor("/v1/definitions"), 1u);
  EXPECT_EQ(four.CountFor("/v1/release"), 1u);
}

// Only "no such endpoint" means no tokens: any other refusal of enrolment ends setup.
TEST_F(SetupTest, OtherEnrolmentRefusalsEndSetup) {
  for (int status : {400, 401, 403, 500, 503}) {
    SCOPED_TRACE(status);
    // Each pass replaces the handler of the pass before, so one server serves all the statuses.
    server_.Route("/v1/enrol", [status](const tools::ServerRequest&) {
      return tools::ServerResponse::Problem(status, "no");
    });
    const Ran r = SetupWithProfile({"--no-start"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.error, "enrol: server rejected /v1/enrol: HTTP " + std::to_string(status));
    EXPECT_EQ(r.err, "");
    // Nothing of the refused device is kept, which also means that the next pass enrols from
    // scratch instead of meeting a configuration.
    EXPECT_FALSE(fs::exists(Data() + "/config.json"));
  }
}

TEST_F(SetupTest, NoStartPreparesWithoutTouchingTheService) {
  InstallSystemctl();
  Ran r = SetupWithProfile({"--no-start"});
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, kConfiguredLine);
  EXPECT_FALSE(systemctl_->Ran());

  // On a ready installation --no-start prepares again (a new release is taken) and still
  // leaves the service alone, even when it runs.
  InstallSystemctl("exit 0", 0);
  // Sequence 2 covers the same bytes, so the unchanged executable still verifies, and only the
  // sequence number can tell the new pin from the old one.
  client::PublishRelease(server_, keys_.updates, client::ReleaseFor(2, bytes_, Time::Now()));
  r = SetupWithProfile({"--no-start"});
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_FALSE(systemctl_->Ran());
  model::Release pinned;
  secure::Envelope envelope;
  // The pin takes two decodings: the file is an envelope, and its payload is itself the JSON text
  // of the release.
  ASSERT_TRUE(json::Decode(ReadFile(Data() + "/installed-release.json"), envelope).ok());
  ASSERT_TRUE(json::Decode(envelope.payload.data, pinned).ok());
  EXPECT_EQ(pinned.sequence, 2u);
}

TEST_F(SetupTest, RepeatedOnARunningReadyInstallationIsSilentAndOffline) {
  InstallSystemctl();
  ASSERT_EQ(SetupWithProfile().code, 0);
  InstallSystemctl("exit 1", 0);  // the service runs; a start would fail
  // Counted after the first setup, whose own enrolment and downloads are in served() already.
  const size_t requests = server_.served().size();
  const Ran r = SetupWithProfile();
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.served().size(), requests) << "no server traffic";
  // The one question put to the service manager is whether the unit is active. With "enable" set
  // to fail, a second start would also have shown in the exit code.
  EXPECT_EQ(systemctl_->Args(), (std::vector<std::string>{"is-active", "--quiet", "kesto.service"}));

  // The shortcut still checks the executable against its pin.
  install_.WriteFile("kesto", bytes_ + " changed");
  // The service still runs and the profile is the same, so the altered executable alone turns the
  // silent success into an error.
  EXPECT_EQ(SetupWithProfile().code, 2);
}

TEST_F(SetupTest, ProfileErrors) {
  struct Case {
    const char* name;
    std::string profile;  // the --profile value
    std::string error;    // the whole error, or its beginning when it ends with "…"
  };
  const secure::Trust trust = keys_.trust();
  // The Russian prefix means "could not read the organisation profile". The two key cases use the
  // real server's origin, so the address cannot be what is refused. "AAAA" decodes to three bytes,
  // where an Ed25519 public key has 32.
  const std::vector<Case> cases = {
      {"no profile", "", "не удалось прочитать профиль организации: open: no such file or directory"},
      {"missing", scratch_.Join("missing.kesto"),
       "не удалось прочитать профиль организации: open " + scratch_.Join("missing.kesto") +
           ": no such file or directory"},
      {"not JSON", scratch_.WriteFile("bad.kesto", "server = x"),
       "не удалось прочитать профиль организации: …"},
      {"other scheme", WriteProfile("ftp://127.0.0.1:1", trust, "ftp.kesto"),
       "HTTP allowed only on loopback; use HTTPS"},
      {"a path", WriteProfile("https://updates.example/v1", trust, "path.kesto"),
       "server must be an HTTPS origin without credentials, path or query"},
      {"equal keys",
       WriteProfile(server_.origin(), secure::Trust{trust.updates, trust.updates}, "equal.kesto"),
       "license and update signing keys must be separate"},
      {"short key", WriteProfile(server_.origin(), secure::Trust{"AAAA", trust.licenses}, "short.kesto"),
       "invalid pinned public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Run({"setup", "--data", Data(), "--profile", c.profile});
    EXPECT_EQ(r.code, 2);
    // The ellipsis marks an error whose ending comes from the JSON parser and is not pinned here.
    // It takes three bytes in UTF-8, so its length is computed rather than taken as one.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(r.error.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_FALSE(fs::exists(Data())) << "nothing written";
  }
  // Holds for all the cases together: a profile is judged completely before the first request is
  // sent.
  EXPECT_TRUE(server_.served().empty());
}

TEST_F(SetupTest, AnExistingConfigurationMustBeTheProfiles) {
  ASSERT_EQ(SetupWithProfile({"--no-start"}).code, 0);
  const std::string config_before = ReadFile(Data() + "/config.json");

  // The same origin with a trailing slash is the same server.
  profile_ = WriteProfile(server_.origin() + "/", keys_.trust(), "slash.kesto");
  EXPECT_EQ(SetupWithProfile({"--no-start"}).code, 0);

  testing::TrustKeys other;
  // Each pass swaps one of the two keys and keeps the other, so a comparison that looked at only
  // one key would let a pass through.
  for (const secure::Trust& trust : {secure::Trust{other.trust().updates, keys_.trust().licenses},
                                     secure::Trust{keys_.trust().updates, other.trust().licenses}}) {
    profile_ = WriteProfile(server_.origin(), trust, "other.kesto");
    const Ran r = SetupWithProfile({"--no-start"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.error, kDiffers);
  }
  profile_ = WriteProfile("https://elsewhere.example", keys_.trust(), "elsewhere.kesto");
  EXPECT_EQ(SetupWithProfile({"--no-start"}).error, kDiffers);
  // Covers the accepted run with the trailing slash too: it prepared again, yet the stored
  // configuration is the same to the byte.
  EXPECT_EQ(ReadFile(Data() + "/config.json"), config_before);
}

TEST_F(SetupTest, AConfigurationWithoutATokenIsComparedToo) {
  // Once a configuration exists, a different profile never re-points it, token or not.
  client::Config config{"https://elsewhere.example", secure::Random().value(), "", keys_.trust()};
  auto text = json::Encode(config, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  // Written by hand and without a ready file, as a configuration that never got its token.
  state_.WriteFile("data/config.json", *text);
  const Ran r = SetupWithProfile({"--no-start"});
  EXPECT_EQ(r.error, kDiffers);
  // The difference is found before any request, so neither server hears of the other profile.
  EXPECT_TRUE(server_.served().empty());

  // The profile's own configuration without a token is enrolled again, keeping the device.
  config.server = server_.origin();
  text = json::Encode(config, json::Style::kIndented);
  ASSERT_TRUE(text.ok());
  state_.WriteFile("data/config.json", *text);
  ASSERT_EQ(SetupWithProfile({"--no-start"}).code, 0);
  // The identifier was drawn at random above, so equality means that it was kept and not generated
  // anew.
  EXPECT_EQ(Config().device_id, config.device_id);
  EXPECT_FALSE(Config().token.empty());
}

TEST_F(SetupTest, ServiceStartFailures) {
  // The blanks around the message test the trimming: the error below holds the text without them,
  // followed by the exit status in parentheses.
  InstallSystemctl("echo '  Failed to enable unit: Unit file kesto.service does not exist.  '; exit 1");
  Ran r = SetupWithProfile();
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(
      r.error,
      "не удалось запустить службу Kesto: Failed to enable unit: Unit file kesto.service does not exist. "
      "(exit status 1)");
  EXPECT_TRUE(fs::exists(Data() + "/ready")) << "what was written before stays";

  // Without systemctl at all.
  std::filesystem::remove(systemctl_->path());
  {
    ScopedEnv no_systemctl("PATH", bin_.path().string());
    r = SetupWithProfile();
  }
  EXPECT_EQ(r.code, 2);
  // The Russian means "could not start the Kesto service". Two spaces follow the colon because the
  // child's output belongs between them, and a program that never started has none.
  EXPECT_TRUE(r.error.starts_with("не удалось запустить службу Kesto:  (start systemctl")) << r.error;

  // A start that outlives the command's deadline is killed; the deadline's error stands.
  InstallSystemctl("touch \"" + HangMarker() + "\"; sleep 30");
  r = SetupWithProfile();
  EXPECT_EQ(r.error, "context deadline exceeded");
}

TEST_F(SetupTest, ReadinessNeedsAFreshStartedEvent) {
  struct Case {
    const char* name;
    std::string enable;  // what "systemctl enable" does
    bool ready;
  };
  // Far earlier than any run, so this event may only count if the time comparison is broken.
  const std::string old = EventLine("agent", "started", Time::FromUnix(1'600'000'000));
  const std::string failed =
      "printf '{\"time\":\"%s\",\"type\":\"agent\",\"action\":\"start_failed\",\"detail\":\"no scan "
      "path\"}\\n' "
      "\"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$KESTO_TEST_JOURNAL\"; exit 0";
  // A journal of more than 1 MiB whose fresh event lies within its last MiB.
  const std::string padding = "printf '%01048000d\\n' 0 >> \"$KESTO_TEST_JOURNAL\"; ";
  // Has no exit of its own, unlike the failing variant above, so that padding can follow it in the
  // same command.
  const std::string fresh =
      "printf '{\"time\":\"%s\",\"type\":\"agent\",\"action\":\"started\"}\\n' "
      "\"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$KESTO_TEST_JOURNAL\"; ";
  // One padding writes 1,048,000 digits and a newline, 1,048,001 bytes, which is just short of 1
  // MiB (1,048,576). Two of them make 2,096,002 bytes, enough to push a preceding event out of the
  // tail; a single one would leave it inside.
  const std::vector<Case> cases = {
      {"the agent failed at start", failed, false},
      {"only an old started event (the service already ran)", "exit 0", false},
      {"fresh event after a megabyte of journal", padding + padding + fresh + "exit 0", true},
      {"fresh event followed by a megabyte", fresh + padding + padding + "exit 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the configuration and ready file of the case before, so each case goes through a
    // complete first setup. The old event is then written back, before setup runs.
    fs::remove_all(Data());
    state_.WriteFile("data/events.ndjson", old);
    InstallSystemctl(c.enable);
    const Ran r = SetupWithProfile();
    if (c.ready) {
      EXPECT_EQ(r.code, 0) << r.error;
    } else {
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.error, ErrNotReady().text());
    }
  }
}

TEST_F(SetupTest, InteractiveDialogs) {
  InstallSystemctl();
  dialogs_.file_answer = profile_;
  Ran r = Run({"setup", "--data", Data(), "--interactive"});
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, kConfiguredLine);
  // The introduction, the file choice and the result, in this order. The count is fatal because
  // the entries are indexed below.
  ASSERT_EQ(dialogs_.shown.size(), 3u);
  EXPECT_EQ(dialogs_.shown[0].kind, "info");
  EXPECT_TRUE(dialogs_.shown[0].prompt.starts_with("Kesto\n\n")) << "the product name as heading";
  EXPECT_EQ(dialogs_.shown[1].kind, "file");
  EXPECT_EQ(dialogs_.shown[1].prompt, "Выберите профиль организации (.kesto)");
  EXPECT_EQ(dialogs_.shown[2].kind, "info");
  EXPECT_EQ(
      dialogs_.shown[2].prompt,
      "Kesto настроен. Служба запущена.\n\nПроверки выполняются периодически. Для фильтрации доменов укажите "
      "в "
      "браузере HTTP/HTTPS-прокси 127.0.0.1:18097.\n\nЖурнал и состояние доступны в каталоге данных Kesto.");

  // Repeated on the running installation: the short answer.
  InstallSystemctl("exit 1", 0);
  // Starts the record anew, so that the indexes below refer to this run alone.
  dialogs_.shown.clear();
  r = Run({"setup", "--data", Data(), "--interactive"});
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, "");
  // The introduction and the file choice come even when everything runs already, since the profile
  // must be known before it can be compared. Only the closing text differs.
  ASSERT_EQ(dialogs_.shown.size(), 3u);
  EXPECT_EQ(dialogs_.shown[2].prompt,
            "Kesto уже настроен. Служба работает. Локальный прокси: 127.0.0.1:18097.");

  // A cancelled file dialog ends setup with the dialog's error, shown in an error box.
  dialogs_.file_answer.reset();
  dialogs_.shown.clear();
  r = Run({"setup", "--data", Data(), "--interactive"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.error, ErrDialog().text());
  ASSERT_EQ(dialogs_.shown.size(), 3u);
  EXPECT_EQ(dialogs_.shown[2].kind, "error");
  EXPECT_EQ(dialogs_.shown[2].prompt, "Kesto: " + ErrDialog().text());
}

TEST_F(SetupTest, FlagErrorsComeWithoutDialogs) {
  // Arguments are checked before the first dialog, so a mistyped command line never opens a window
  // even with --interactive.
  Ran r = Run({"setup", "--interactive", "extra"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.error, "unexpected setup arguments");
  r = Run({"prepare-uninstall", "--interactive", "--bogus"});
  EXPECT_EQ(r.code, 2);
  // An unknown flag is reported on the error stream, so the text is looked for in err and not in
  // the outcome's error.
  EXPECT_NE(r.err.find("-bogus"), std::string::npos) << r.err;
  EXPECT_TRUE(dialogs_.shown.empty());

  // Without --data the installed state directory is used: $ProgramData/Kesto here.
  ScopedEnv program_data("ProgramData", state_.Join("pd"));
  // The permit "x" does not exist, yet the error is about the configuration: that check comes
  // before the permit is opened.
  r = Run({"prepare-uninstall", "--permit", "x"});
  EXPECT_EQ(r.error, kNotConfigured);
  ASSERT_EQ(Run({"setup", "--profile", profile_, "--no-start"}).code, 0);
  EXPECT_TRUE(fs::exists(state_.Join("pd/Kesto/ready")));
}

TEST_F(SetupTest, PrepareUninstallKeepsThePermitAsGiven) {
  EXPECT_EQ(Run({"prepare-uninstall", "--data", Data(), "--permit", "p.json"}).error, kNotConfigured);
  // This one file is enough for the installation to count as configured; no configuration or
  // release is needed to store a permit.
  state_.WriteFile("data/ready", "signed installation configured\n");
  // The expected text means "a signed removal permit is required".
  EXPECT_EQ(Run({"prepare-uninstall", "--data", Data()}).error,
            "требуется подписанное разрешение на удаление");

  // Exactly the largest size accepted, 64 KiB. The content is a brace followed by letters and so
  // no valid JSON, which shows that the command stores the bytes without parsing them.
  std::string largest(65536, 'x');
  largest[0] = '{';
  Ran r =
      Run({"prepare-uninstall", "--data", Data(), "--permit", scratch_.WriteFile("largest.json", largest)});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(Data() + "/uninstall-permit.json"), largest);
  auto info = platform::StatNoFollow(Data() + "/uninstall-permit.json");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);

  r = Run(
      {"prepare-uninstall", "--data", Data(), "--permit", scratch_.WriteFile("over.json", largest + "x")});
  EXPECT_EQ(r.error, "permit too large");
  // The size is checked before the destination is written, so 65,537 bytes are refused and the
  // 65,536 saved earlier remain.
  EXPECT_EQ(ReadFile(Data() + "/uninstall-permit.json"), largest) << "the saved permit stays";

  // A FIFO never hangs the command; a directory is no permit either.
  const std::string fifo = scratch_.Join("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO, so an ordinary blocking open would wait forever. Both paths have to
  // be refused by their file type.
  for (const std::string& path : {fifo, scratch_.path().string()}) {
    SCOPED_TRACE(path);
    r = Run({"prepare-uninstall", "--data", Data(), "--permit", path});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.error, "read " + path + ": not a regular file");
  }

  dialogs_.file_answer = scratch_.WriteFile("chosen.json", "{}");
  r = Run({"prepare-uninstall", "--data", Data(), "--interactive"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(ReadFile(Data() + "/uninstall-permit.json"), "{}");
  // Two dialogs, the file choice and the confirmation; unlike setup, this command has no
  // introduction.
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0].prompt, "Выберите подписанное разрешение администратора на удаление");
  EXPECT_EQ(
      dialogs_.shown[1].prompt,
      "Разрешение сохранено. Теперь удалите пакет Kesto через менеджер приложений. Разрешение действует 15 "
      "минут.");
}

TEST_F(SetupTest, AuthorizeUninstallRunsTheScriptBesideTheExecutable) {
  // Stores the data directory it was given in the environment, and refuses once a file "refuse"
  // lies beside it, so that the test can switch its answer. The last exit 0 is needed: without it,
  // a missing "refuse" would leave the failed test as the script's status.
  const StandIn script(install_, "authorize-remove.sh",
                       "printf '%s' \"$KESTO_DATA\" > \"$dir/data\"\n"
                       "[ -f \"$dir/refuse\" ] && { echo ' permit expired '; exit 1; }\nexit 0");

  // Nothing was ever set up: removal needs no permit, the script is not run.
  Ran r = Run({"authorize-uninstall", "--data", Data()});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_FALSE(script.Ran());

  // From here the installation counts as configured, so the same command that succeeded above now
  // asks for a permit.
  state_.WriteFile("data/ready", "signed installation configured\n");
  EXPECT_EQ(Run({"authorize-uninstall", "--data", Data()}).error,
            "требуется подписанное разрешение на удаление");

  // A permit named with a leading "-" reaches the script as an absolute path.
  r = Run({"authorize-uninstall", "--data", Data(), "--permit", "-permit.json"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.out, "");
  // The path is joined to the current directory, so the script cannot take "-permit.json" for an
  // option. The file need not exist: the command passes the name on and leaves the reading to the
  // script.
  EXPECT_EQ(script.Args(),
            (std::vector<std::string>{"-Permit", (fs::current_path() / "-permit.json").string()}));
  EXPECT_EQ(ReadFile(install_.Join("data")), Data());

  install_.WriteFile("refuse", "");
  r = Run({"authorize-uninstall", "--data", Data(), "--permit", "/p.json"});
  EXPECT_EQ(r.code, 2);
  // The Russian means "removal not permitted". The script's output follows without its surrounding
  // blanks, then the exit status.
  EXPECT_EQ(r.error, "удаление не разрешено: permit expired (exit status 1)");

  // ready that cannot be examined (its directory is a regular file).
  const std::string file = scratch_.WriteFile("not-a-dir", "");
  // Only a ready file that is plainly absent allows removal without a permit. Here the lookup
  // itself fails, and that is an error, even with a permit given.
  EXPECT_EQ(Run({"authorize-uninstall", "--data", file, "--permit", "/p.json"}).error, kNotConfigured);
}

}  // namespace
}  // namespace kesto::setup
