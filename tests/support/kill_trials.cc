#include "support/kill_trials.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <thread>

namespace kesto::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// How far past the measured length the last slot reaches: a killed run may be slower than
// the measured one (a busy machine), and a kill after the end checks the finished state.
constexpr double kOvershoot = 1.25;

// Whether the child has ended, without reaping it.
bool Ended(const Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Polls armed until it holds (true) or the child ends (false).
bool WaitArmed(const Child& child, const std::function<bool(int pid)>& armed) {
  for (;;) {
    if (armed(child.pid())) return true;
    if (Ended(child)) return false;
    std::this_thread::sleep_for(microseconds(50));
  }
}

}  // namespace

int TrialRunCount(int runs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::max(8, runs / 4);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return std::max(8, runs / 4);
#else
  return runs;
#endif
#else
  return runs;
#endif
}

TrialRun RunKilledAfter(const std::vector<std::string>& argv, const std::string& cwd, const TempDir& scratch,
                        const std::vector<std::string>& environment, microseconds delay,
                        const std::function<bool(int pid)>& armed) {
  TrialRun run;
  run.delay = delay;
  Child child(argv, cwd, scratch, environment);
  if (armed && !WaitArmed(child, armed)) {
    run.finished = child.WaitForEnd();
    return run;
  }
  std::this_thread::sleep_for(delay);
  // A program that has already ended is a zombie until waited for, so the signal cannot
  // reach another process; it is simply lost.
  child.Signal(SIGKILL);
  run.finished = child.WaitForEnd();
  run.killed = run.finished.signal == SIGKILL;
  return run;
}

TrialCounts RunKillTrials(const KillTrial& trial, int runs) {
  TempDir scratch;
  const std::string cwd = scratch.path().string();
  TrialCounts counts;

  trial.prepare();
  Clock::time_point start = Clock::now();
  Child undisturbed(trial.argv(0), cwd, scratch, trial.environment);
  if (trial.armed) {
    EXPECT_TRUE(WaitArmed(undisturbed, trial.armed)) << "the undisturbed run never armed the trial";
    start = Clock::now();
  }
  TrialRun measured;
  measured.finished = undisturbed.WaitForEnd();
  const auto length = std::chrono::duration_cast<microseconds>(Clock::now() - start);
  EXPECT_EQ(measured.finished.code, trial.success_code)
      << "the undisturbed run failed: " << measured.finished.err;
  if (measured.finished.code != trial.success_code) return counts;
  trial.check(measured);
  if (::testing::Test::HasFatalFailure()) return counts;

  std::mt19937_64 random(std::random_device{}());
  const double slot = static_cast<double>(length.count()) * kOvershoot / runs;
  for (int i = 1; i <= runs; ++i) {
    std::uniform_real_distribution<double> within(slot * (i - 1), slot * i);
    const microseconds delay(static_cast<int64_t>(within(random)));
    SCOPED_TRACE("run " + std::to_string(i) + " of " + std::to_string(runs) + ", killed after " +
                 std::to_string(delay.count()) + " us of a " + std::to_string(length.count()) + " us run");
    trial.prepare();
    TrialRun run = RunKilledAfter(trial.argv(i), cwd, scratch, trial.environment, delay, trial.armed);
    run.index = i;
    if (run.killed) {
      ++counts.killed;
    } else {
      ++counts.finished;
      EXPECT_EQ(run.finished.signal, 0)
          << "ended by signal " << run.finished.signal << ": " << run.finished.err;
    }
    trial.check(run);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return counts;
}

}  // namespace kesto::testing
