#pragma once
// Standard base64 with padding (RFC 4648, section 4), as the records and envelopes carry bytes.

#include <optional>
#include <string>
#include <string_view>

namespace kesto {

std::string Base64Encode(std::string_view bytes);

// The decoded bytes, or nothing when text is not canonical padded standard base64
// (wrong length, a character outside the alphabet, misplaced padding, or non-zero
// trailing bits).
std::optional<std::string> Base64Decode(std::string_view text);

// The same decoding into out, which is replaced and allocated once at its final size;
// false for text Base64Decode refuses, with out holding what was decoded up to there. For
// secrets: out belongs to a holder that overwrites it whatever the outcome.
bool Base64DecodeInto(std::string_view text, std::string& out);

}  // namespace kesto
