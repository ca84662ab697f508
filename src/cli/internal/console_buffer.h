#pragma once
// The stream buffer that hands a Windows console its text as UTF-16.

#include <windows.h>

#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace kesto::cli {

// Collects the UTF-8 bytes written to it and passes them on as UTF-16 at every line feed,
// flush, and 4 KiB: a character split between two writes is held back until it is whole,
// and an invalid sequence becomes U+FFFD. It has no put area, so every write reaches the
// virtual calls below, which hold mu_: several threads may write one stream, as they may
// write the C runtime's.
class ConsoleBuffer : public std::streambuf {
 public:
  // write receives each piece of text; false means the console refused it.
  using Writer = std::function<bool(std::wstring_view)>;

  explicit ConsoleBuffer(Writer write) : write_(std::move(write)) {}
  // The console of handle, written with WriteConsoleW.
  static Writer ToConsole(HANDLE console);

  ~ConsoleBuffer() override;
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  // Writes what pending_ holds, up to its last whole character unless all; needs mu_.
  bool Drain(bool all);

  const Writer write_;
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
};

// The length of the longest start of text that does not end inside a UTF-8 sequence: a
// lead byte among the last three bytes whose sequence would run past the end is held back.
size_t WholeCharacters(std::string_view text);

}  // namespace kesto::cli
