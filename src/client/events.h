#pragma once
// What Client::Event promises about the events it records, for those who read them: the
// limits its fields are cut to, which the management server also holds uploads to, and
// the one failure of Event that loses nothing.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesto::client {

// The limits, in bytes, to which Event cuts these fields (see CutField).
inline constexpr size_t kMaxEventPath = 4096;
inline constexpr size_t kMaxEventDetail = 2048;
inline constexpr size_t kMaxEventName = 256;
inline constexpr size_t kMaxEventType = 64;
inline constexpr size_t kMaxEventAction = 64;
// The message Event makes: type, action and name with a space between each.
inline constexpr size_t kMaxEventMessage = kMaxEventType + kMaxEventAction + kMaxEventName + 2;

// A field of an event as Event stores it: every byte of invalid UTF-8 replaced by U+FFFD
// (as the JSON writer would write it), then cut to at most limit bytes, a character that
// the cut would split left out whole. The limit thus holds for the field as uploaded.
std::string CutField(std::string_view text, size_t limit);

// "event spool full; local event journal retained": the spool already held
// kMaxSpoolEntries entries, or, for a refusal of the proxy, all but the places kept for
// other kinds (kSpoolKeptFromRefusals). The event is in the local journal; only its copy for upload
// was not written, so callers that must not fail over it (a scan) recognise it with
// Error::Is.
const Error& ErrSpoolFull();

}  // namespace kesto::client
