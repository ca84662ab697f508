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

}  // namespace kesto
