#pragma once
// Standard output and error as the program writes them: the same bytes on every platform
// (each line ends in a line feed, results are exact), and readable text in a console.

#include <memory>

namespace kesto::cli {

// While it lives, standard output and error carry the program's bytes unchanged: the
// Windows C runtime would otherwise put a carriage return before every line feed, in
// results and in text that already holds one. Where either stream is a Windows console,
// that console receives the UTF-8 text as UTF-16, so that Russian text shows whatever the
// console's code page; redirected to a file or a pipe, the bytes go out as written. On
// POSIX there is nothing to do. One per process, made first in main and owned by it;
// destroying it flushes the streams and restores their buffers.
class StandardStreams {
 public:
  StandardStreams();
  ~StandardStreams();
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

 private:
  struct Consoles;
  std::unique_ptr<Consoles> consoles_;
};

}  // namespace kesto::cli
