#include "agent/status.h"

#include "base/json.h"

namespace kesto::agent {
namespace {

// The longest prefix of text of at most limit bytes that does not end inside a UTF-8
// sequence.
std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Text with "..." in place of its end when it is longer than limit bytes.
std::string Bounded(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(CutAtCharacter(text, limit - 3)) + "...";
}

// "scheme://user:secret@host" becomes "scheme://***@host": a proxy's credentials may be in
// the text of a transport failure, and a status line is readable by every local user.
std::string MaskUserInfo(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = text.find_first_of("@/ \t\"'", start);
    if (end != std::string::npos && text[end] == '@' && end > start) {
      text.replace(start, end - start, "***");
    }
  }
  return text;
}

std::string Reason(std::string_view failure) {
  return Bounded(json::EscapeControls(MaskUserInfo(std::string(failure))), kMaxReasonBytes);
}

// 1024 -> "1,024".
std::string Grouped(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return value < 0 ? "-" + digits : digits;
}

std::string Count(int64_t value, std::string_view one, std::string_view many) {
  return Grouped(value) + " " + std::string(value == 1 ? one : many);
}

// RFC 3339 in UTC: "2027-01-10T03:13:00Z"; the parts of it the line shows.
std::string Stamp(const Time& time) {
  auto text = FormatRFC3339(Time::FromUnix(time.unix_seconds(), 0, 0));
  return text.ok() && text->size() >= 16 ? *text : std::string("0000-00-00T00:00:00Z");
}
std::string ClockTime(const Time& time) { return Stamp(time).substr(11, 5) + " UTC"; }
std::string Date(const Time& time) { return Stamp(time).substr(0, 10); }

}  // namespace

std::string StatusLine(const ProtectionStatus& status, Time now) {
  std::string line = "protecting";
  if (!status.last_scan.has_value()) {
    line += "; first scan running";
  } else {
    const ProtectionStatus::Scan& scan = *status.last_scan;
    line += "; last scan " + ClockTime(scan.finished);
    if (!scan.failure.empty()) {
      line += " failed: " + Reason(scan.failure);
    } else {
      line += ": " + Count(scan.files, "file", "files") + ", " +
              Count(scan.detections, "detection", "detections") + ", " +
              Count(scan.errors, "error", "errors");
    }
  }
  if (status.definitions.has_value()) {
    const ProtectionStatus::Definitions& definitions = *status.definitions;
    line += "; definitions " + std::to_string(definitions.sequence);
    line += definitions.expires <= now ? " expired " : " valid until ";
    line += Date(definitions.expires);
  }
  if (status.last_update.has_value()) {
    const ProtectionStatus::Update& update = *status.last_update;
    line += "; last update " + ClockTime(update.at);
    line += update.failure.empty() ? std::string(" applied") : " failed: " + Reason(update.failure);
  }
  if (!status.integrity_failure.empty()) {
    line += "; executable check failed: " + Reason(status.integrity_failure);
  }
  if (!status.upload_failure.empty()) line += "; event upload failed: " + Reason(status.upload_failure);
  for (const std::string& part : status.more) line += "; " + json::EscapeControls(MaskUserInfo(part));
  return Bounded(line, kMaxStatusBytes);
}

}  // namespace kesto::agent
