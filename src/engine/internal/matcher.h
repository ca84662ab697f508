#pragma once
// Multi-pattern search over one window at a time; see matcher.cc for why its answers are
// those of the engine's window rule.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct hs_database;
struct hs_scratch;

namespace kesto::engine {

class Matcher {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Scratch space for one thread's searches; one search at a time per Scratch.
  class Scratch {
   public:
    Scratch() = default;
    Scratch(Scratch&& other) noexcept : scratch_(other.scratch_) { other.scratch_ = nullptr; }
    Scratch& operator=(Scratch&& other) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

   private:
    friend class Matcher;
    explicit Scratch(hs_scratch* scratch) : scratch_(scratch) {}
    hs_scratch* scratch_ = nullptr;
  };

  // Compiles the patterns (index i reports i). REQUIRES: 1 to 1,024 non-empty patterns.
  static Result<std::unique_ptr<Matcher>> Compile(const std::vector<std::string>& patterns);

  // A matcher from the bytes of Serialize, for the same patterns. Fails when the bytes
  // are not a block-mode database that this library version can run on this machine
  // (another version, another processor's instruction set, damage the library notices).
  // as_expressions says how the patterns were compiled (ExpressionsNeeded).
  static Result<std::unique_ptr<Matcher>> Deserialize(std::string_view bytes, bool as_expressions);
  // Whether this processor can run the matcher at all (Compile and Deserialize check it
  // too): "compile byte patterns: ..." when it cannot.
  static Error CheckProcessor();
  // Whether Compile builds these patterns as escaped expressions rather than literals.
  static bool ExpressionsNeeded(const std::vector<std::string>& patterns);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  Result<Scratch> NewScratch() const;

  // The smallest index of a pattern that occurs anywhere in window, or kNone.
  Result<uint32_t> FirstPattern(std::string_view window, Scratch& scratch) const;

  // The compiled database as bytes, for Deserialize in another process.
  Result<std::string> Serialize() const;

  // Bytes of the compiled database.
  size_t database_bytes() const;
  // True when the patterns were compiled as escaped expressions rather than literals.
  bool compiled_as_expressions() const { return as_expressions_; }

 private:
  Matcher(hs_database* database, hs_scratch* prototype, bool as_expressions)
      : database_(database), prototype_(prototype), as_expressions_(as_expressions) {}
  hs_database* database_;
  hs_scratch* prototype_;
  bool as_expressions_;
};

}  // namespace kesto::engine
