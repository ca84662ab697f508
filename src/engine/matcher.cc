// Why this matcher gives exactly the answers of the window rule.
//
// The rule: every read of up to 64 KiB forms a window, the last `overlap` bytes before
// the read (all earlier bytes when there are fewer) followed by the bytes read; the first
// window in which any pattern occurs decides, and within it the pattern of the earliest
// rule wins, wherever its occurrence lies.
//
// The scan reads into a buffer with room in front of it, and moves the bytes before the
// read into that room, so that one contiguous span is exactly that read's window. This
// matcher then answers, for that span alone, "the smallest pattern index that occurs
// anywhere in it": the patterns are compiled for whole-block search with one report per
// pattern, so every pattern with at least one occurrence in the span is reported (at
// its first occurrence), none outside the span is seen, and the callback keeps the
// minimum. Pattern indexes are the rules' order in the definitions, so the minimum is
// the earliest rule. No state carries over from one window to the next: the scan asks
// window after window and the first non-empty answer (by read order) decides, which is
// the rule itself, not an approximation of it.
//
// The bytes are compared exactly (no case folding, no Unicode handling). The literal
// compilation call of the library refuses a literal whose first byte is 0x00; when any
// pattern starts with that byte, all patterns are compiled instead as expressions made
// only of escaped bytes (\xNN), which denote the same literals. Both ways build the same
// kind of database and give the same answers.

#include "engine/internal/matcher.h"

#include <hs.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.h"

namespace kesto::engine {
namespace {

int KeepSmallest(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
                 unsigned int /*flags*/, void* context) {
  auto* smallest = static_cast<uint32_t*>(context);
  if (id < *smallest) *smallest = id;
  // Nothing can beat the first rule: stop the search early.
  return id == 0 ? 1 : 0;
}

Error CompileError(hs_compile_error_t* error) {
  std::string text = "compile byte patterns: ";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  hs_free_compile_error(error);
  return Error::Message(std::move(text));
}

}  // namespace

// The processor features the library was built for. Linux's library picks its code at run
// time; the Windows build has one level (x86-64-v2, as Windows has no such dispatch),
// and the library's own hs_valid_platform checks only SSSE3 of it, so the rest is checked
// here before any of its code runs.
Error Matcher::CheckProcessor() {
#if defined(_WIN32)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("sse4.1") ||
      !__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("popcnt")) {
    return Error::Message(
        "compile byte patterns: the processor lacks SSE4.2 or POPCNT, which the matcher needs");
  }
#endif
  return Error();
}

Matcher::Scratch& Matcher::Scratch::operator=(Scratch&& other) noexcept {
  if (this != &other) {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
    scratch_ = other.scratch_;
    other.scratch_ = nullptr;
  }
  return *this;
}

Matcher::Scratch::~Scratch() {
  if (scratch_ != nullptr) hs_free_scratch(scratch_);
}

Result<std::unique_ptr<Matcher>> Matcher::Compile(const std::vector<std::string>& patterns) {
  if (Error err = CheckProcessor(); !err.ok()) return err;
  const auto count = static_cast<unsigned int>(patterns.size());
  std::vector<unsigned int> ids(count);
  for (unsigned int i = 0; i < count; ++i) ids[i] = i;

  const bool zero_first = ExpressionsNeeded(patterns);

  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (!zero_first) {
    std::vector<const char*> literals(count);
    std::vector<size_t> lengths(count);
    std::vector<unsigned int> flags(count, HS_FLAG_SINGLEMATCH);
    for (unsigned int i = 0; i < count; ++i) {
      literals[i] = patterns[i].data();
      lengths[i] = patterns[i].size();
    }
    if (hs_compile_lit_multi(literals.data(), flags.data(), ids.data(), lengths.data(), count, HS_MODE_BLOCK,
                             nullptr, &database, &error) != HS_SUCCESS) {
      return CompileError(error);
    }
  } else {
    std::vector<std::string> escaped(count);
    std::vector<const char*> expressions(count);
    std::vector<unsigned int> flags(count, HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL);
    for (unsigned int i = 0; i < count; ++i) {
      std::string& e = escaped[i];
      e.reserve(patterns[i].size() * 4);
      for (char c : patterns[i]) {
        const auto b = static_cast<unsigned char>(c);
        e += "\\x";
        e += HexDigit(b >> 4);
        e += HexDigit(b);
      }
      expressions[i] = e.c_str();
    }
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), count, HS_MODE_BLOCK, nullptr,
                         &database, &error) != HS_SUCCESS) {
      return CompileError(error);
    }
  }

  hs_scratch_t* prototype = nullptr;
  if (hs_alloc_scratch(database, &prototype) != HS_SUCCESS) {
    hs_free_database(database);
    return Error::Message("allocate pattern scratch space");
  }
  return std::unique_ptr<Matcher>(new Matcher(database, prototype, zero_first));
}

bool Matcher::ExpressionsNeeded(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p[0] == '\0') return true;
  }
  return false;
}

Result<std::unique_ptr<Matcher>> Matcher::Deserialize(std::string_view bytes, bool as_expressions) {
  if (Error err = CheckProcessor(); !err.ok()) return err;
  // The library checks its version, the processor's features and the layout; the mode
  // is this matcher's own requirement (FirstPattern searches whole blocks).
  char* info = nullptr;
  if (hs_serialized_database_info(bytes.data(), bytes.size(), &info) != HS_SUCCESS || info == nullptr) {
    return Error::Message("not a pattern database");
  }
  const bool block_mode = std::string_view(info).find("Mode: BLOCK") != std::string_view::npos;
  std::free(info);
  if (!block_mode) return Error::Message("not a block-mode pattern database");
  hs_database_t* database = nullptr;
  if (hs_deserialize_database(bytes.data(), bytes.size(), &database) != HS_SUCCESS) {
    return Error::Message("pattern database not usable here");
  }
  hs_scratch_t* prototype = nullptr;
  if (hs_alloc_scratch(database, &prototype) != HS_SUCCESS) {
    hs_free_database(database);
    return Error::Message("allocate pattern scratch space");
  }
  return std::unique_ptr<Matcher>(new Matcher(database, prototype, as_expressions));
}

Result<std::string> Matcher::Serialize() const {
  char* bytes = nullptr;
  size_t length = 0;
  if (hs_serialize_database(database_, &bytes, &length) != HS_SUCCESS || bytes == nullptr) {
    return Error::Message("serialize pattern database");
  }
  std::string out(bytes, length);
  std::free(bytes);
  return out;
}

Matcher::~Matcher() {
  hs_free_scratch(prototype_);
  hs_free_database(database_);
}

Result<Matcher::Scratch> Matcher::NewScratch() const {
  hs_scratch_t* scratch = nullptr;
  if (hs_clone_scratch(prototype_, &scratch) != HS_SUCCESS) {
    return Error::Message("allocate pattern scratch space");
  }
  return Scratch(scratch);
}

Result<uint32_t> Matcher::FirstPattern(std::string_view window, Scratch& scratch) const {
  uint32_t smallest = kNone;
  const hs_error_t rc = hs_scan(database_, window.data(), static_cast<unsigned int>(window.size()), 0,
                                scratch.scratch_, KeepSmallest, &smallest);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
    return Error::Message("byte pattern search failed (code " + std::to_string(rc) + ")");
  }
  return smallest;
}

size_t Matcher::database_bytes() const {
  size_t size = 0;
  if (hs_database_size(database_, &size) != HS_SUCCESS) return 0;
  return size;
}

}  // namespace kesto::engine
