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
// Each runs on the calling thread under one 120-second context (also ended by an
// interrupt), which bounds every server exchange and child process; dialogs wait for the
// user without a deadline, but their time counts against it.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What the commands reach outside themselves; tests replace them. Every member left empty
// means the real thing of this platform.
struct SetupSeams {
  Dialogs* dialogs = nullptr;               // PlatformDialogs()
  std::optional<ServiceCommands> services;  // PlatformServiceCommands()
  std::string executable;                   // platform::ExecutablePath()
  std::function<Time()> clock;              // Time::Now, for the start mark
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);
  ReadinessOptions readiness;
};

// Runs one of the three commands with the arguments after its name. Exit code 0 on
// success, 2 on every failure with the error (which main prints); with --interactive an
// error dialog "Kesto: <error>" comes first.
cli::Outcome RunSetup(std::string_view command, std::span<const std::string> args,
                      const cli::Streams& streams, const SetupSeams& seams = {});

}  // namespace kesto::setup
