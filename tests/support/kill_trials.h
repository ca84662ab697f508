#pragma once
// Crash trials: a real program is started again and again and killed with SIGKILL at
// delays spread over the length of one undisturbed run, and after every run an invariant
// is checked on what the program left behind. SIGKILL cannot be caught, so whatever a run
// leaves is what a power cut or a killed service would leave (short of the page cache).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace kesto::testing {

// What one run of a trial came to.
struct TrialRun {
  int index = 0;  // 0 is the undisturbed run that measures the program
  std::chrono::microseconds delay{0};
  bool killed = false;  // false: the program ended on its own before the kill
  Finished finished;    // its exit code (-1 when killed) and output
};

struct KillTrial {
  // Puts the state back as the program should find it; called before every run.
  std::function<void()> prepare;
  // The program (argv[0] an absolute path) and its arguments.
  std::function<std::vector<std::string>(int index)> argv;
  // "NAME=value" entries added to the program's environment.
  std::vector<std::string> environment;
  // When set, the delays count from the first moment this holds for the program's process
  // ID (it is polled while the program runs) instead of from the start: for a program
  // whose writes come at the end of a long run, so that the kills fall among them. A run
  // that ends before it holds is not killed.
  std::function<bool(int pid)> armed;
  // The exit code of a run that succeeded (a scan that found what it was given exits 1).
  int success_code = 0;
  // Checks what a run left behind; called after every run, killed or not. The undisturbed
  // run has already been checked to exit with success_code when this is called.
  std::function<void(const TrialRun& run)> check;
};

// What a series of runs came to: how many were killed and how many ended on their own.
struct TrialCounts {
  int killed = 0;
  int finished = 0;
};

// Runs the program once undisturbed (it must exit with success_code) to measure how long it takes,
// then runs times more, each killed after a delay of its own: the span from the start (or
// from the moment the trial is armed) to a little past the measured end is cut into runs
// equal slots and each run is killed at a random point of its slot, so that every stretch
// of the program's life is hit once over the series. Each run's delay is in the trace of
// a failed check.
TrialCounts RunKillTrials(const KillTrial& trial, int runs);

// runs, or a quarter of it (at least 8) in a build with a sanitizer, whose programs are
// slower to start and to run.
int TrialRunCount(int runs);

// Starts argv in cwd and sends it SIGKILL after delay, counted from the start or, with
// armed set, from the first moment armed holds, unless it ends first.
TrialRun RunKilledAfter(const std::vector<std::string>& argv, const std::string& cwd, const TempDir& scratch,
                        const std::vector<std::string>& environment, std::chrono::microseconds delay,
                        const std::function<bool(int pid)>& armed = {});

}  // namespace kesto::testing
