#pragma once
// A stand-in for the ClamAV daemon, for the replies a real one will not give on demand: it
// takes one INSTREAM exchange at a time on a Unix socket or a loopback TCP port, records
// exactly what the client sent, and then answers as told (any bytes, with or without the
// closing NUL), closes without answering, or never answers at all.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

class StandInClamd {
 public:
  enum class Listen { kUnix, kTCP4, kTCP6 };
  enum class Behaviour {
    kReply,        // after the end-of-stream chunk, send reply() as it is and close
    kClose,        // after the end-of-stream chunk, close without a word
    kReplyAtOnce,  // send reply() right after the command, while the client still streams
    kNeverAnswer,  // read everything, then hold the connection open until the client goes
  };

  // Fails the calling test when it cannot listen.
  explicit StandInClamd(Listen listen = Listen::kUnix);
  ~StandInClamd();
  StandInClamd(const StandInClamd&) = delete;
  StandInClamd& operator=(const StandInClamd&) = delete;

  // "unix://<socket>" or "tcp://127.0.0.1:<port>" / "tcp://[::1]:<port>".
  const std::string& address() const { return address_; }

  void Answer(Behaviour behaviour, std::string reply = std::string("stream: OK\0", 11));

  // What the last finished exchange carried.
  struct Exchange {
    std::string command;           // the bytes before the first chunk header
    std::vector<uint32_t> chunks;  // the chunk lengths in order, the closing 0 included
    std::string data;              // the chunks' bytes joined
    bool ended = false;            // the zero-length chunk arrived
  };
  std::vector<Exchange> exchanges() const;
  // Waits (up to 30 seconds) until count exchanges have finished, and returns them all.
  std::vector<Exchange> WaitForExchanges(size_t count) const;
  size_t connections() const;

 private:
  void Serve();
  void Handle(int fd);

  TempDir dir_;
  std::string address_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end stops the server
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Behaviour behaviour_ = Behaviour::kReply;  // guarded by mu_
  std::string reply_;                        // guarded by mu_
  std::vector<Exchange> exchanges_;          // guarded by mu_
  size_t connections_ = 0;                   // guarded by mu_
};

}  // namespace kesto::testing
