#include "cli/console.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/internal/console_buffer.h"
#include "platform/windows/wide.h"

namespace kesto::cli {

namespace {

constexpr size_t kDrainAt = 4096;
// WriteConsoleW takes at most this many characters in one call on older systems.
constexpr size_t kConsoleChunk = 8192;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

size_t WholeCharacters(std::string_view text) {
  const size_t size = text.size();
  for (size_t back = 1; back <= std::min<size_t>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if (IsContinuation(byte)) continue;
    // The last lead byte: whole when its sequence fits in what follows it.
    return SequenceLength(byte) > back ? size - back : size;
  }
  return size;
}

ConsoleBuffer::Writer ConsoleBuffer::ToConsole(HANDLE console) {
  return [console](std::wstring_view text) {
    while (!text.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min(text.size(), kConsoleChunk));
      DWORD written = 0;
      if (!WriteConsoleW(console, text.data(), chunk, &written, nullptr) || written == 0) return false;
      text.remove_prefix(written);
    }
    return true;
  };
}

ConsoleBuffer::~ConsoleBuffer() {
  std::lock_guard lock(mu_);
  Drain(true);
}

bool ConsoleBuffer::Drain(bool all) {
  const size_t whole = all ? pending_.size() : WholeCharacters(pending_);
  if (whole == 0) return true;
  auto wide = platform::windows::WidePath(std::string_view(pending_).substr(0, whole), "write console",
                                          platform::windows::Invalid::kReplace);
  pending_.erase(0, whole);
  return wide.ok() && write_(*wide);
}

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize ConsoleBuffer::xsputn(const char* data, std::streamsize size) {
  std::lock_guard lock(mu_);
  pending_.append(data, static_cast<size_t>(size));
  const std::string_view added(data, static_cast<size_t>(size));
  if (added.find('\n') != std::string_view::npos || pending_.size() >= kDrainAt) {
    if (!Drain(false)) return 0;
  }
  return size;
}

int ConsoleBuffer::sync() {
  std::lock_guard lock(mu_);
  return Drain(false) ? 0 : -1;
}

// One console stream: the buffer that feeds it and the stream's own buffer to put back.
struct StandardStreams::Consoles {
  struct Redirected {
    std::ostream& stream;
    std::streambuf* previous;
    std::unique_ptr<ConsoleBuffer> buffer;
  };
  std::vector<Redirected> streams;
};

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

StandardStreams::StandardStreams() : consoles_(std::make_unique<Consoles>()) {
  // Binary mode: a line feed goes out as one byte, and a carriage return that the text
  // holds (PowerShell's output inside an error) stays one.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const struct {
    DWORD id;
    std::ostream& stream;
  } standard[] = {{STD_OUTPUT_HANDLE, std::cout}, {STD_ERROR_HANDLE, std::cerr}};
  for (const auto& s : standard) {
    HANDLE handle = GetStdHandle(s.id);
    if (!IsConsole(handle)) continue;
    s.stream.flush();
    auto buffer = std::make_unique<ConsoleBuffer>(ConsoleBuffer::ToConsole(handle));
    std::streambuf* previous = s.stream.rdbuf(buffer.get());
    consoles_->streams.push_back({s.stream, previous, std::move(buffer)});
  }
}

StandardStreams::~StandardStreams() {
  for (auto& redirected : consoles_->streams) {
    redirected.stream.flush();
    redirected.stream.rdbuf(redirected.previous);
  }
}

}  // namespace kesto::cli
