#pragma once
// IP addresses and prefixes as the block policy uses them: an address is empty, IPv4 (4 bytes) or
// IPv6 (16 bytes, optionally with a zone); a prefix is an address and a prefix length.
// Parsing follows the strict text forms of the policy (dotted decimal without leading zeros,
// RFC 4291 IPv6 text with an optional dotted IPv4 tail); printing gives the RFC 5952 form
// that the native rules write.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kesto::network {

class Addr {
 public:
  enum class Family : uint8_t { kNone, kV4, kV6 };

  // The empty value: no address; it matches nothing.
  Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& bytes);
  static Addr From4(uint32_t value);  // value in host order, 10.0.0.1 = 0x0A000001
  static Addr From16(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  static Addr From128(uint64_t high, uint64_t low, std::string zone = {});

  // Parses an IP literal: IPv4 in dotted decimal (four decimal octets, no leading zeros),
  // or IPv6 in RFC 4291 text form (hexadecimal in either case, one "::", a dotted IPv4
  // tail in place of the last two groups), optionally followed by "%" and a non-empty
  // zone. The first "." or ":" decides the family. The error names the text.
  static Result<Addr> Parse(std::string_view text);

  // As Parse, without building an error: false when the text is not an IP literal.
  static bool TryParse(std::string_view text, Addr* out);

  Family family() const { return family_; }
  bool valid() const { return family_ != Family::kNone; }
  bool is4() const { return family_ == Family::kV4; }
  bool is6() const { return family_ == Family::kV6; }
  // An IPv6 address in ::ffff:0:0/96 (first 80 bits zero, next 16 bits one).
  bool is4in6() const;
  const std::string& zone() const { return zone_; }

  // The IPv4 address of the last 32 bits of an IPv4-mapped IPv6 address (the zone is
  // dropped); every other address unchanged.
  Addr Unmap() const;

  // The 16 bytes of an IPv6 address; an IPv4 address as its IPv4-mapped form.
  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  // An IPv4 address in host order (REQUIRES: is4()).
  uint32_t v4() const;
  // The two halves of the 128 bits in host order (for IPv4 those of the mapped form).
  uint64_t high64() const;
  uint64_t low64() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case hexadecimal without leading
  // zeros, the first longest run of two or more zero groups as "::", an IPv4-mapped
  // address with a dotted tail), then "%" and the zone if any. The empty value gives
  // "invalid IP".
  std::string ToString() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};  // IPv4 is held in its mapped form
  std::string zone_;
};

// An address and a prefix length (0..32 for IPv4, 0..128 for IPv6).
struct Prefix {
  Addr addr;
  int bits = 0;

  // CIDR text: an address as Addr::Parse reads it without a zone, "/", and the length in
  // decimal without sign and without leading zero. The error names the text.
  static Result<Prefix> Parse(std::string_view text);

  // The same prefix with every address bit after the length cleared.
  Prefix Masked() const;

  // The linear definition: the address is of the prefix's family, carries no
  // zone, and its first `bits` bits equal the prefix's. No unmapping happens here.
  bool Contains(const Addr& address) const;

  // Address text, "/", length.
  std::string ToString() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;
};

}  // namespace kesto::network
