#pragma once
// The listing of the shared flag set exactly as users see it after "Usage of <command>:",
// shared by the parser's tests and the tests of the real executable.

#include <string_view>

#ifndef KESTO_DEFAULT_DATA_DIR
#error "KESTO_DEFAULT_DATA_DIR must name the build's default state directory"
#endif

namespace kesto::cli {

inline constexpr std::string_view kListing =
    "  -action string\n"
    "    \tstop or uninstall\n"
    "  -apply-network\n"
    "    \tapply native IP deny rules (requires OS privileges)\n"
    "  -clamd string\n"
    "    \toptional local ClamAV socket\n"
    "  -data string\n"
    "    \tprivate client state directory (default \"" KESTO_DEFAULT_DATA_DIR
    "\")\n"
    "  -exclude value\n"
    "    \tpath or pattern to leave out of scans (repeatable)\n"
    "  -id string\n"
    "    \tquarantine ID\n"
    "  -interval duration\n"
    "    \tscheduled scan interval (default 15m0s)\n"
    "  -listen string\n"
    "    \tlocal protection proxy (default \"127.0.0.1:18097\")\n"
    "  -on-access\n"
    "    \tscan files when written and refuse to run detected ones\n"
    "  -output string\n"
    "    \tdownload/restore output path\n"
    "  -path value\n"
    "    \tfile/directory to scan (repeatable)\n"
    "  -permit string\n"
    "    \tsigned maintenance permit\n"
    "  -quarantine\n"
    "    \tquarantine detected files (explicit opt-in)\n"
    "  -request-id string\n"
    "    \tspecific staged maintenance request to confirm\n"
    "  -require-signed-binary\n"
    "    \trequire executable to match cached signed release\n"
    "  -server string\n"
    "    \tHTTPS update server origin (used at enrolment) (default \"https://updates.kesto.invalid\")\n"
    "  -update-interval duration\n"
    "    \tdefinition update interval (default 1h0m0s)\n";

}  // namespace kesto::cli
