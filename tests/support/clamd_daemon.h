#pragma once
// A private ClamAV daemon for one test suite: Debian's clamd started from its own
// configuration in a temporary directory, with its own Unix socket and a loopback TCP
// port, and a tiny signature database written by the test (no downloaded databases). The
// constructor waits until the daemon answers; the destructor stops it.
//
// A missing clamd binary fails the calling test rather than skipping it: the daemon is
// part of the test setup (Debian package clamav-daemon).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesto::testing {

class ClamdDaemon {
 public:
  struct Signature {
    std::string name;  // letters, digits, dots and dashes; the daemon reports it with ".UNOFFICIAL"
    std::string hex;   // the byte pattern, in lower-case hexadecimal
  };
  struct Options {
    std::vector<Signature> signatures;
    // The daemon's StreamMaxLength, in bytes.
    int64_t stream_max_length = 100 * 1024 * 1024;
  };

  explicit ClamdDaemon(Options options);
  ~ClamdDaemon();
  ClamdDaemon(const ClamdDaemon&) = delete;
  ClamdDaemon& operator=(const ClamdDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix://<socket>" and "tcp://127.0.0.1:<port>".
  std::string unix_address() const { return "unix://" + socket_; }
  std::string tcp_address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The name the daemon reports for one of the signatures.
  static std::string Reported(const std::string& name) { return name + ".UNOFFICIAL"; }

  // The clamd executable: on the PATH, or where Debian installs it; empty when missing.
  static std::string Binary();

 private:
  bool Start(const std::string& binary, const Options& options, std::string& failure);
  void Stop();

  TempDir dir_;
  std::string socket_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kesto::testing
