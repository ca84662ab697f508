#pragma once
// Guided setup and uninstall authorisation: the commands `setup`, `prepare-uninstall` and
// `authorize-uninstall`. They parse a flag set of their own and work without a client
// configuration; their user-facing texts are Russian.
//
//   setup                takes an installed package to running protection: the
//                        organisation profile (server origin and the two public keys),
//                        the configuration enrolled or checked against it, definitions
//                        and the signed release fetched, the executable verified and
//                        pinned, `ready` written, the service started and its agent seen
//                        to start.
//   prepare-uninstall    keeps a copy of the signed uninstall permit for the package's
//                        uninstaller.
//   authorize-uninstall  asks the removal authorisation script beside the executable
//                        whether the permit allows removal.
//
// Each runs on the calling thread under one context of kCommandDeadline (also ended by an
// interrupt), which bounds every server exchange and child process; dialogs wait for the
// user without a deadline, but their time counts against it.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "cli/app.h"
#include "setup/dialogs.h"
#include "setup/readiness.h"
#include "setup/service.h"

namespace kesto::setup {

// The marker of a completed signed preparation: its existence is all that is ever tested.
inline constexpr std::string_view kReadyFile = "ready";
inline constexpr std::string_view kReadyContent = "signed installation configured\n";
// The saved uninstall permit, for the package's uninstaller.
inline constexpr std::string_view kUninstallPermitFile = "uninstall-permit.json";
inline constexpr size_t kMaxPermitBytes = 65536;
// The port the agent's proxy listens on by default, named in the dialogs.
inline constexpr std::string_view kProxyAddress = "127.0.0.1:18097";

// How long one command may take in all: enrolment, the downloads, the service's start and
// the wait for the agent (kReadinessTimeout) fit in it with room to spare.
inline constexpr std::chrono::nanoseconds kCommandDeadline = std::chrono::seconds(120);

// What the commands reach outside themselves; tests replace them. Every member left empty
// means the real thing of this platform.
struct SetupSeams {
  Dialogs* dialogs = nullptr;               // PlatformDialogs()
  std::optional<ServiceCommands> services;  // PlatformServiceCommands()
  std::string executable;                   // platform::ExecutablePath()
  // What the command's deadline, the wait for the agent and the start mark read;
  // nullptr: SystemClock(). REQUIRES: outlives the command.
  const Clock* clock = nullptr;
};

// Runs one of the three commands with the arguments after its name. Exit code 0 on
// success, 2 on every failure with the error (which main prints); with --interactive an
// error dialog "Kesto: <error>" comes first.
cli::Outcome RunSetup(std::string_view command, std::span<const std::string> args,
                      const cli::Streams& streams, const SetupSeams& seams = {});

}  // namespace kesto::setup
