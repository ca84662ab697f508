#pragma once
// What Client::Event promises about the events it records, for those who read them: the
// limits its fields are cut to, which the management server also holds uploads to, and
// the one failure of Event that loses nothing.

#include <cstddef>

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

// "event spool full; local event journal retained": the spool already held
// kMaxSpoolEntries entries. The event is in the local journal; only its copy for upload
// was not written, so callers that must not fail over it (a scan) recognise it with
// Error::Is.
const Error& ErrSpoolFull();

}  // namespace kesto::client
