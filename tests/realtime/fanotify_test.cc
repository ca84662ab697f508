// Real-time protection on Linux against the real fanotify. Each test watches only a tmpfs
// of its own, mounted in a mount namespace private to the test process, so that no mark
// can ever hold an execution anywhere else on the machine (other builds run beside the
// tests) and the marks go with the file system. Files are written and programs run by
// child processes: the watcher leaves the agent's own process alone, and the test
// process is the agent here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/engine.h"
#include "quarantine/vault.h"
#include "realtime/realtime.h"
#include "realtime/recorder.h"
#include "support/manual_clock.h"
#include "support/stand_in_clamd.h"
#include "support/temp_dir.h"

namespace kesto::realtime {
namespace {

using namespace std::chrono_literals;
using kesto::testing::TempDir;
using testing::kPattern;
using testing::Recorder;

// Only a guard against a hang: every wait ends on the awaited event itself.
constexpr auto kGuard = 30s;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs fn in a child process and returns its exit status (-1: it did not exit normally).
int InChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes content to path from a child process; true on success.
bool WriteInChild(const std::string& path, const std::string& content, mode_t mode = 0644) {
  return InChild([&] {
           const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
           if (fd < 0) return 1;
           const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
           return close(fd) == 0 && ok ? 0 : 1;
         }) == 0;
}

// Runs the program at path in a child: 0 when it ran (and exited 0), kRefused when exec
// failed with EPERM, kOtherFailure otherwise.
constexpr int kRefused = 77;
constexpr int kOtherFailure = 78;
int RunProgram(const std::string& path) {
  return InChild([&] {
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    return errno == EPERM ? kRefused : kOtherFailure;
  });
}

// Holds a judge inside its scan until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kGuard, [this] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class OnAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Our own mount namespace, with nothing shared back to the machine's.
    if (unshare(CLONE_NEWNS) != 0) {
      why_not_ = std::string("no private mount namespace: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("cannot make mounts private: ") + std::strerror(errno);
    }
  }

  void SetUp() override {
    if (!why_not_.empty())
      GTEST_SKIP() << "real fanotify tests need root in a private mount namespace: " << why_not_;
    mnt_ = dir_.Join("mnt");
    std::filesystem::create_directories(mnt_);
    if (mount("kesto-test", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a private tmpfs for the test: " << std::strerror(errno);
    }
    mounted_ = true;
    root_ = mnt_ + "/watched";
    state_ = mnt_ + "/state";
    outside_ = mnt_ + "/outside";
    for (const auto& d : {root_, state_, outside_, root_ + "/skip"}) std::filesystem::create_directories(d);
    model::Definitions defs;
    defs.sequence = 1;
    defs.rules.push_back(model::Rule{"r1", "Test.OnAccess", "", HexLower(kPattern)});
    auto engine = engine::New(defs);
    ASSERT_TRUE(engine.ok()) << engine.error().text();
    engine_ = std::move(*engine);
    program_ = ReadWhole("/bin/true");
    ASSERT_FALSE(program_.empty());
  }

  void TearDown() override {
    watcher_.reset();
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }

  Options BaseOptions() {
    Options options;
    options.roots = {root_};
    options.state_dir = state_;
    return options;
  }

  // Starts the watcher; fails the test when fanotify itself cannot run here.
  void Start(Options options, Seams seams = {}) {
    // Files written by the test are new; on this clock their verdicts count as settled.
    if (seams.clock == nullptr) seams.clock = &clock_;
    auto watcher = Watcher::Start(std::move(options), engine_, recorder_.MakeSinks(), std::move(seams));
    ASSERT_TRUE(watcher.ok()) << watcher.error().text();
    watcher_ = std::move(*watcher);
  }

  std::string Detected() const { return program_ + std::string(kPattern); }

  // Starts a watcher whose judges wait at the gate before each scan, with this deadline.
  void StartHeld(std::chrono::milliseconds deadline) {
    Options options = BaseOptions();
    options.exec_deadline = deadline;
    Seams seams;
    seams.before_exec_scan = [this](const std::string&) { gate_.Enter(); };
    Start(options, seams);
  }

  // A written detected file whose report is awaited: the scanner takes files in order, so
  // every file written before it has been dealt with.
  void Barrier() {
    const std::string marker = root_ + "/barrier-" + std::to_string(barriers_++);
    ASSERT_TRUE(WriteInChild(marker, std::string(kPattern)));
    ASSERT_TRUE(recorder_.WaitForDetection(marker, "reported")) << "the barrier file was never reported";
  }

  bool IsBarrier(const std::string& path) const { return path.starts_with(root_ + "/barrier-"); }

  static inline std::string why_not_;
  TempDir dir_;
  std::string mnt_, root_, state_, outside_;
  bool mounted_ = false;
  std::shared_ptr<const engine::Engine> engine_;
  std::string program_;
  Recorder recorder_;
  Gate gate_;  // outlives the watcher, whose judges may still be leaving it
  kesto::testing::ManualClock clock_{Time::Now().Add(1h)};  // outlives the watcher
  std::unique_ptr<Watcher> watcher_;
  int barriers_ = 0;
};

TEST_F(OnAccess, AWrittenDetectedFileIsReportedOrQuarantined) {
  struct Case {
    bool quarantine;
    const char* action;
  };
  for (const Case c : {Case{false, "reported"}, Case{true, "quarantined"}}) {
    SCOPED_TRACE(c.action);
    Options options = BaseOptions();
    options.quarantine = c.quarantine;
    Start(options);
    const std::string path = root_ + "/sub/" + c.action + ".bin";
    std::filesystem::create_directories(root_ + "/sub");
    ASSERT_TRUE(WriteInChild(path, "header " + std::string(kPattern) + " trailer"));
    ASSERT_TRUE(recorder_.WaitForDetection(path, c.action));
    const auto events = recorder_.detections();
    const auto& event = events.back();
    EXPECT_EQ(event.type, "detection");
    EXPECT_EQ(event.name, "Test.OnAccess");
    EXPECT_EQ(event.sha256.size(), 64u);
    EXPECT_EQ(std::filesystem::exists(path), !c.quarantine);
    if (c.quarantine) {
      auto items = quarantine::List(state_ + "/quarantine");
      ASSERT_TRUE(items.ok()) << items.error().text();
      ASSERT_EQ(items->size(), 1u);
      EXPECT_EQ(event.detail, (*items)[0].id);
    }
    watcher_.reset();
  }
}

TEST_F(OnAccess, ADetectedProgramIsRefusedAndACleanOneRuns) {
  Start(BaseOptions());
  EXPECT_TRUE(watcher_->counters().blocking);
  const std::string clean = root_ + "/true";
  const std::string bad = root_ + "/bad";
  ASSERT_TRUE(WriteInChild(clean, program_, 0755));
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  EXPECT_EQ(RunProgram(clean), 0);
  EXPECT_EQ(RunProgram(bad), kRefused);
  ASSERT_TRUE(recorder_.WaitForDetection(bad, "blocked"));
  EXPECT_EQ(watcher_->counters().refused, 1u);
  // Unchanged, both are answered from what was remembered: no scan.
  Barrier();
  const uint64_t scanned = watcher_->counters().scanned;
  EXPECT_EQ(RunProgram(clean), 0);
  EXPECT_EQ(RunProgram(bad), kRefused);
  EXPECT_EQ(watcher_->counters().scanned, scanned);
  EXPECT_EQ(watcher_->counters().refused, 2u);
}

// A refused program goes into the vault when asked, after its refusal is recorded. The
// test process writes it (its own writes are never scanned), so that only its start
// finds it detected.
TEST_F(OnAccess, ARefusedProgramIsQuarantinedWhenAsked) {
  for (const bool quarantine : {false, true}) {
    SCOPED_TRACE(quarantine ? "with quarantine" : "without");
    Options options = BaseOptions();
    options.quarantine = quarantine;
    Start(options);
    const std::string bad = root_ + (quarantine ? "/bad-moved" : "/bad-kept");
    {
      std::ofstream out(bad, std::ios::binary);
      out << Detected();
    }
    std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
    EXPECT_EQ(RunProgram(bad), kRefused);
    ASSERT_TRUE(recorder_.WaitForDetection(bad, "blocked"));
    if (quarantine) {
      ASSERT_TRUE(recorder_.WaitForDetection(bad, "quarantined")) << recorder_.Paths();
      std::vector<model::Event> events;
      for (const auto& event : recorder_.detections()) {
        if (event.path == bad) events.push_back(event);
      }
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].action, "blocked");  // the refusal first, its quarantine after
      EXPECT_EQ(events[1].name, "Test.OnAccess");
      auto items = quarantine::List(state_ + "/quarantine");
      ASSERT_TRUE(items.ok()) << items.error().text();
      ASSERT_EQ(items->size(), 1u);
      EXPECT_EQ(events[1].detail, (*items)[0].id);
    }
    watcher_.reset();
    EXPECT_EQ(std::filesystem::exists(bad), !quarantine);
    EXPECT_EQ(recorder_.Detections(bad), quarantine ? 2u : 1u);
  }
}

// With a ClamAV daemon, a program the engine finds clean waits for the daemon too, within
// what remains of its deadline: the daemon's name refuses it, and a daemon that fails or
// does not answer in time lets it run and says why. The daemon's answer is never
// remembered (its database changes under it): the next start asks it again. The daemon reads the program by
// its name, so a name that leads elsewhere by then (replaced while the program waits) is not asked about at
// all.
TEST_F(OnAccess, TheClamavDaemonIsAskedWithinTheProgramsDeadline) {
  using Behaviour = kesto::testing::StandInClamd::Behaviour;
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::string reply;
    int status;             // of the program's start
    const char* note;       // part of the "allowed" note; empty: none
    bool replaced = false;  // another file takes the program's name before its scan
  };
  const std::vector<Case> cases = {
      {"clean", Behaviour::kReply, std::string("stream: OK\0", 11), 0, ""},
      {"found", Behaviour::kReply, std::string("stream: Clam.Test FOUND\0", 24), kRefused, ""},
      {"closes without a reply", Behaviour::kClose, "", 0, ": clamd: "},
      {"never answers", Behaviour::kNeverAnswer, "", 0,
       ": no verdict within 300ms (the ClamAV daemon had not answered)"},
      {"name replaced", Behaviour::kReply, std::string("stream: Clam.Test FOUND\0", 24), 0,
       ": clamd: the name no longer leads to the program being run", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kesto::testing::StandInClamd daemon;
    daemon.Answer(c.behaviour, c.reply);
    Options options = BaseOptions();
    options.clamd = daemon.address();
    options.exec_deadline = 300ms;
    const std::string path = root_ + "/clamd-" + std::to_string(&c - cases.data());
    Seams seams;
    if (c.replaced) {
      seams.before_exec_scan = [&path](const std::string&) {
        {
          std::ofstream out(path + ".new", std::ios::binary);
          out << "another file";
        }
        std::filesystem::rename(path + ".new", path);
      };
    }
    Start(options, seams);
    {
      std::ofstream out(path, std::ios::binary);  // the test's own write: not scanned
      out << program_;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    EXPECT_EQ(RunProgram(path), c.status);
    if (c.status == kRefused) {
      ASSERT_TRUE(recorder_.WaitForDetection(path, "blocked"));
      EXPECT_EQ(recorder_.detections().back().name, "Clam.Test");
    }
    if (*c.note != '\0') {
      ASSERT_TRUE(recorder_.WaitForNote("realtime/allowed: " + path + c.note))
          << ::testing::PrintToString(recorder_.notes());
      if (c.replaced) {
        EXPECT_EQ(daemon.connections(), 0u);
      }
    } else {
      // Answered, and not remembered: the next start gets the same answer from the daemon,
      // asked again.
      ASSERT_EQ(daemon.WaitForExchanges(1).size(), 1u);
      EXPECT_EQ(RunProgram(path), c.status);
      EXPECT_EQ(daemon.WaitForExchanges(2).size(), 2u);
    }
    watcher_.reset();
  }
}

TEST_F(OnAccess, AProgramChangedAfterItsVerdictIsJudgedAgain) {
  Start(BaseOptions());
  const std::string path = root_ + "/changes";
  ASSERT_TRUE(WriteInChild(path, program_, 0755));
  EXPECT_EQ(RunProgram(path), 0);
  ASSERT_TRUE(WriteInChild(path, Detected(), 0755));
  EXPECT_EQ(RunProgram(path), kRefused);
  ASSERT_TRUE(WriteInChild(path, program_, 0755));
  EXPECT_EQ(RunProgram(path), 0);
}

TEST_F(OnAccess, AnOverrunDeadlineOrAFailedScanAllowsAndSaysWhy) {
  StartHeld(50ms);
  const std::string bad = root_ + "/slow";
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  EXPECT_EQ(RunProgram(bad), 0);  // allowed at the deadline while its judge is held
  EXPECT_TRUE(gate_.WaitEntered());
  gate_.Open();
  ASSERT_TRUE(recorder_.WaitForNote("realtime/allowed: " + bad + ": no verdict within 50ms"));
  EXPECT_EQ(watcher_->counters().refused, 0u);
}

TEST_F(OnAccess, TheAgentsOwnAccessesNeverWait) {
  StartHeld(60s);  // were its own open waited on, the test would hang
  const std::string bad = root_ + "/own";
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  // The process's own reads and writes of a detected file: nothing waits, nothing is
  // reported for its own write.
  EXPECT_EQ(ReadWhole(bad), Detected());
  const std::string own_write = root_ + "/own-write";
  {
    std::ofstream out(own_write, std::ios::binary);
    out << Detected();
  }
  ASSERT_TRUE(recorder_.WaitForDetection(bad, "reported"));
  Barrier();
  EXPECT_EQ(recorder_.Detections(own_write), 0u);
  gate_.Open();
}

TEST_F(OnAccess, StoppingReleasesEveryWaitingProgram) {
  StartHeld(60s);
  const std::string bad = root_ + "/waits";
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  int status = -2;
  std::thread runner([&] { status = RunProgram(bad); });
  ASSERT_TRUE(gate_.WaitEntered());
  std::thread stopper([this] { watcher_->Stop(); });
  runner.join();  // released by the stop, long before its deadline
  EXPECT_EQ(status, 0);
  gate_.Open();
  stopper.join();
  EXPECT_FALSE(watcher_->counters().on);
}

TEST_F(OnAccess, ExcludedAndOutsideFilesProduceNothing) {
  Options options = BaseOptions();
  const std::string skip = root_ + "/skip";
  options.excluded = [skip](std::string_view path) { return path == skip || path.starts_with(skip + "/"); };
  Start(options);
  const std::vector<std::string> unwatched = {skip + "/bad", outside_ + "/bad", state_ + "/bad"};
  for (const std::string& path : unwatched) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteInChild(path, Detected(), 0755));
    EXPECT_EQ(RunProgram(path), 0);
  }
  Barrier();
  for (const auto& event : recorder_.detections()) EXPECT_TRUE(IsBarrier(event.path)) << event.path;
  EXPECT_EQ(watcher_->counters().refused, 0u);
}

TEST_F(OnAccess, WithoutPermissionEventsWrittenFilesAreStillScanned) {
  Seams seams;
  seams.calls.fanotify_mark = [](int fd, unsigned flags, uint64_t mask, const char* path) {
    if ((mask & FAN_OPEN_EXEC_PERM) != 0) {
      errno = EINVAL;  // as a kernel built without permission events answers
      return -1;
    }
    return fanotify_mark(fd, flags, mask, AT_FDCWD, path);
  };
  Start(BaseOptions(), seams);
  EXPECT_FALSE(watcher_->counters().blocking);
  ASSERT_TRUE(recorder_.WaitForNote("realtime/limited: programs are not held before they run"));
  const std::string bad = root_ + "/bad";
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  ASSERT_TRUE(recorder_.WaitForDetection(bad, "reported"));
  EXPECT_EQ(RunProgram(bad), 0);
  size_t limited = 0;
  for (const auto& note : recorder_.notes()) limited += note.starts_with("realtime/limited") ? 1u : 0u;
  EXPECT_EQ(limited, 1u);
}

TEST_F(OnAccess, WithoutThePrivilegeNothingStartsAndTheErrorSaysWhy) {
  Seams seams;
  seams.calls.fanotify_init = [](unsigned, unsigned) {
    errno = EPERM;
    return -1;
  };
  auto watcher = Watcher::Start(BaseOptions(), engine_, recorder_.MakeSinks(), seams);
  ASSERT_FALSE(watcher.ok());
  EXPECT_NE(watcher.error().text().find("CAP_SYS_ADMIN"), std::string::npos) << watcher.error().text();
}

TEST_F(OnAccess, AContentClassRefusedLeavesNotificationsWithoutBlocking) {
  Seams seams;
  seams.calls.fanotify_init = [](unsigned flags, unsigned event_flags) {
    if ((flags & FAN_CLASS_CONTENT) != 0) {
      errno = EINVAL;
      return -1;
    }
    return fanotify_init(flags, event_flags);
  };
  Start(BaseOptions(), seams);
  EXPECT_FALSE(watcher_->counters().blocking);
  const std::string bad = root_ + "/bad";
  ASSERT_TRUE(WriteInChild(bad, Detected(), 0755));
  ASSERT_TRUE(recorder_.WaitForDetection(bad, "reported"));
  EXPECT_EQ(RunProgram(bad), 0);
}

// New definitions come either with a store made for their rules, which the watcher then
// asks and fills, or alone, when the watcher forgets what its own store remembered.
TEST_F(OnAccess, NewDefinitionsAreNeverAnsweredFromVerdictsOfOldOnes) {
  for (const bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "a store for the new rules" : "the same store, forgotten");
    auto first = std::make_shared<MemoryVerdicts>();
    Options options = BaseOptions();
    options.verdicts = first;
    Start(options);
    const std::string path = root_ + "/later-bad";
    ASSERT_TRUE(WriteInChild(path, program_, 0755));
    EXPECT_EQ(RunProgram(path), 0);
    EXPECT_EQ(first->size(), 1u);
    model::Definitions defs;
    defs.sequence = 2;
    // The ELF header of the program: every copy of it is detected now.
    defs.rules.push_back(model::Rule{"r2", "Test.Later", "", "7f454c4602010100"});
    auto engine = engine::New(defs);
    ASSERT_TRUE(engine.ok()) << engine.error().text();
    auto second = with_store ? std::make_shared<MemoryVerdicts>() : nullptr;
    watcher_->SetEngine(std::move(*engine), second);
    EXPECT_EQ(first->size(), 0u + (with_store ? 1u : 0u));
    EXPECT_EQ(RunProgram(path), kRefused);
    if (with_store) {
      EXPECT_EQ(second->size(), 1u);
      EXPECT_EQ(first->size(), 1u);  // left as it was: no longer asked
    } else {
      EXPECT_EQ(first->size(), 1u);
    }
    watcher_.reset();
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace kesto::realtime
