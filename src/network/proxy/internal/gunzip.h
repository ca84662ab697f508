#pragma once
// A streaming gzip decoder for response bodies: input arrives in pieces, output leaves in
// pieces, nothing is held whole. Several concatenated gzip members decode as one stream.

#include <cstddef>
#include <memory>
#include <span>

#include "base/result.h"

namespace kesto::network {

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Hands over the next piece of compressed input. REQUIRES: the previous piece has been
  // consumed (NeedsInput()). The bytes must stay valid until they are consumed.
  void Feed(std::span<const char> input);
  bool NeedsInput() const;

  // Decodes into out; returns the number of bytes written, 0 when more input is needed.
  // Fails on corrupt data and on data after the end that is not another gzip member.
  Result<size_t> Read(std::span<char> out);

  // At the end of the compressed input: fails when it stopped inside a member. An empty
  // input is an empty body.
  Error Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kesto::network
