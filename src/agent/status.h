#pragma once
// The one line a service manager shows for the running agent (systemd's STATUS=, seen in
// `systemctl status kesto`): what protection rests on right now, rebuilt after every
// outcome, so that a failing scan, update or upload is seen where an administrator looks
// first. For example:
//
//   protecting; last scan 03:13 UTC: 1,024 files, 1 detection, 0 errors; definitions 42
//   valid until 2027-01-10; last update 03:10 UTC failed: <reason>
//
// The line is short and bounded (kMaxStatusBytes), one line (control characters escaped),
// and carries no credentials (user information in a URL is masked).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesto::agent {

// The longest status line, in bytes; a longer one is cut at a character and ends in "...".
inline constexpr size_t kMaxStatusBytes = 400;
// A failure's reason is cut to this many bytes first, so that one long error leaves room
// for the rest of the line.
inline constexpr size_t kMaxReasonBytes = 120;

struct ProtectionStatus {
  struct Scan {
    Time finished;
    int64_t files = 0;
    int64_t detections = 0;
    int64_t errors = 0;
    std::string failure;  // the run's error; empty when it ran to its end
  };
  struct Definitions {
    uint64_t sequence = 0;
    Time expires;
  };
  struct Update {
    Time at;
    std::string failure;  // empty: applied
  };

  std::optional<Scan> last_scan;           // none: the first scan still runs
  std::optional<Definitions> definitions;  // the definitions protection rests on
  std::optional<Update> last_update;       // the start-up update counts
  // The last check of the running executable against the signed release, when it failed
  // (checked only with --require-signed-binary); empty: it matched, or is not checked.
  std::string integrity_failure;
  // The last upload of events, when it failed; empty: it went through, or none was due.
  std::string upload_failure;
  // Further parts for other means of protection, each appended after "; " in this order
  // (for example "real-time protection on; 12 scanned, 0 refused, 0 dropped").
  std::vector<std::string> more;
};

// The line for status as of now: "protecting", then the last scan ("first scan running"
// before one ended), the definitions ("valid until <date>" or "expired <date>"), the last
// update ("applied" or "failed: <reason>"), "executable check failed: <reason>" and
// "event upload failed: <reason>" while those fail, then the further parts.
std::string StatusLine(const ProtectionStatus& status, Time now);

}  // namespace kesto::agent
