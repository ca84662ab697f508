#pragma once
// libgcrypt's once-only set-up in a Windows build, shared by every user of the library in
// the process (the agent's own crypto, the administrator's tool): the version check that
// initialises it, secure memory off, and a log handler that drops its informational notes
// (such as one about the disk performance counters its entropy gatherer reads) while errors
// still reach stderr.

namespace kesto::secure::windows {

// Runs the set-up on the first call, from any thread; false when libgcrypt failed to
// initialise, in which case no libgcrypt call may be made.
bool GcryptReady();

}  // namespace kesto::secure::windows
