#pragma once
// The ClamAV daemon client: a second opinion on one file from a local clamd, over its
// INSTREAM command. Only a Unix-domain socket or a literal loopback TCP address is
// accepted, so file content never leaves the machine.
//
// Each call has its own connection, file and buffer and shares nothing; calls from several
// threads are independent. The connection is never reused.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace kesto::engine {

// The largest file streamed; a larger one, or one that grows past it, is ErrSkipped().
inline constexpr int64_t kClamdMaxStreamBytes = 67'108'864;
// At most this many bytes of the reply are read while looking for its closing NUL.
inline constexpr size_t kClamdMaxReplyBytes = 4'097;
// One read of the file, and so the largest chunk sent.
inline constexpr size_t kClamdChunkBytes = 65'536;

struct ClamdTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(3);
  // One deadline for every read and write after the connection is up.
  std::chrono::steady_clock::duration exchange = std::chrono::seconds(60);
};

// Checks the form of a daemon address without connecting: "unix://" followed by a socket
// path, or "tcp://" followed by host:port with a literal loopback host (127.0.0.0/8,
// [::1], or [::ffff:127.x.y.z]; see IsLoopbackAddress). Errors: "clamd expects unix:///path or
// tcp://127.0.0.1:3310", "clamd TCP must use a literal loopback address".
Error ValidateClamdAddress(std::string_view address);

// What a daemon's reply says, the reply being what came before its first NUL: "" (clean)
// for exactly "stream: OK", the name for "stream: <name> FOUND" with a non-empty name free
// of control characters (bytes below 0x20, and 0x7f), and "clamd: <reply>" for anything else.
Result<std::string> InterpretClamdReply(std::string_view reply);

// Streams the file at path to the daemon at address and returns the signature name it
// reports; empty means clean. The file is opened (with OpenRead) only once the connection
// is up, so an unreachable daemon is a connection error whatever the file is. The end of
// ctx closes the connection at once, making the blocked step fail.
// Errors: the address errors above; the platform's connection, read, write and time-out
// errors; ErrSkipped() for a file that is not regular or exceeds kClamdMaxStreamBytes;
// "read <address>: EOF" when the daemon closes before a NUL-terminated reply (or the reply
// exceeds kClamdMaxReplyBytes); "clamd: <reply>" for any
// reply other than "stream: OK" and "stream: <name> FOUND", and for a name with a control
// character (a byte below 0x20, or 0x7f).
Result<std::string> ClamdContext(const Context& ctx, std::string_view address, const std::string& path,
                                 const ClamdTimeouts& timeouts = {});

}  // namespace kesto::engine
