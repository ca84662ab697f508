#pragma once
// Learning that a freshly started agent is up: it appends an "agent"/"started" event to
// the journal of its state directory once its proxy listens. Setup watches for one that is
// not older than the moment it started the service, so that an event of an earlier run
// does not count.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesto::setup {

// Only this many bytes at the end of the journal are looked at.
inline constexpr int64_t kJournalTailBytes = 1'048'576;

// How long setup waits for the start to show, and how often it looks at the journal
// meanwhile: an agent that has not started within a minute is not going to, and a look
// every half second costs a read of at most kJournalTailBytes.
inline constexpr std::chrono::nanoseconds kReadinessTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kReadinessTick = std::chrono::milliseconds(500);

// The readiness error: not confirmed within the timeout.
const Error& ErrNotReady();

// True when the last kJournalTailBytes of the journal at path hold an event of type
// "agent", action "started" and a time not earlier than mark. Lines that do not decode (the
// cut first line of the tail, an empty last piece) are skipped; a journal that cannot be
// read (not there yet, a link, anything but a regular file) shows nothing.
bool JournalShowsStarted(const std::string& path, const Time& mark);

// Looks at the journal every kReadinessTick of clock, the first time one tick from now.
// Returns success once it shows the start, ErrNotReady() when kReadinessTimeout passes
// first, and ctx's error when ctx ends first.
Error WaitAgentStarted(const Context& ctx, const Clock& clock, const std::string& journal, const Time& mark);

}  // namespace kesto::setup
