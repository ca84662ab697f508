/*
 * Parses, prints and compares IP addresses and prefixes over one 16-byte layout, in which an IPv4
 * address occupies the last four bytes behind the IPv4-mapped prefix. The family tag, not the
 * bytes, tells a plain IPv4 address from a mapped IPv6 one. Text goes through a shared parser that
 * returns a static failure message or null, and the public Parse functions wrap that message in an
 * error quoting the input. Prefix arithmetic works on the same bytes, shifting IPv4 lengths by 96
 * bits.
 */
#include "network/policy/addr.h"

#include <cstring>

#include "base/hex.h"
#include "network/policy/internal/quote.h"

namespace kesto::network {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Assembling the value byte by byte gives the same result whatever the byte order of the machine.
uint64_t LoadBig64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void StoreBig64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Dotted decimal into four bytes. Returns nullptr on success, else the failure.
const char* ParseV4Fields(std::string_view s, uint8_t* fields) {
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone zero is refused, so "0" passes and "01" fails.
      if (digits == 1 && val == 0) return "IPv4 field has octet with leading zero";
      val = val * 10 + (c - '0');
      ++digits;
      // Checking after each digit keeps val below 2560, so a long run of digits cannot overflow
      // it.
      if (val > 255) return "IPv4 field has value >255";
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return "IPv4 field must have at least one digit";
      if (pos == 3) return "IPv4 address too long";
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return "unexpected character";
    }
  }
  if (pos < 3) return "IPv4 address too short";
  fields[3] = static_cast<uint8_t>(val);
  return nullptr;
}

// Fields are written from the front of the array, and ellipsis remembers the byte offset where
// "::" stood, or -1. Once the text ends, the bytes after that offset move to the back and zeros
// fill the gap. The zone is a view into the input, so the caller must copy it to keep it.
const char* ParseV6(std::string_view in, std::array<uint8_t, 16>* out, std::string_view* zone) {
  std::string_view s = in;
  *zone = {};
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    *zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone->empty()) return "zone must be a non-empty string";
  }
  std::array<uint8_t, 16>& ip = *out;
  ip.fill(0);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return nullptr;  // "::"
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int digit = HexDigitValue(s[off]);
      if (digit < 0) break;
      const auto d = static_cast<uint32_t>(digit);
      // Tested before the shift, so acc holds at most four hex digits and fits the two bytes
      // stored below.
      if (off > 3) return "each colon-separated field must have at most 4 hex digits";
      acc = (acc << 4) + d;
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    if (off < s.size() && s[off] == '.') {
      // Without a "::", the dotted tail must start at byte 12, after six full groups. With one, it
      // may come earlier, because the later shift moves it to the end.
      if (ellipsis < 0 && i != 12)
        return "embedded IPv4 address must replace the final 2 fields of the address";
      if (i + 4 > 16) return "too many hex fields to fit an embedded IPv4 at the end of the address";
      // The IPv4 parser starts again at the beginning of this field, because its leading digits
      // were just read as hexadecimal.
      if (const char* err = ParseV4Fields(s, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character, want colon";
    // A single trailing colon fails here, while "1::" still has two characters left and ends at
    // the "::" branch below.
    if (s.size() == 1) return "colon must be followed by more characters";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text can remain once all 16 bytes are filled, as with a ninth group.
  if (!s.empty()) return "trailing garbage after address";
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    const int n = 16 - i;
    // Copying from the last byte down keeps overlapping ranges intact. For "1::2", i is 4 and
    // ellipsis is 2, so n is 12: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return nullptr;
}

// The shared parser: nullptr on success, else the failure (without the text).
const char* ParseAddrText(std::string_view text, Addr* out) {
  for (const char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b{};
      if (const char* err = ParseV4Fields(text, b.data())) return err;
      *out = Addr::From4(b);
      return nullptr;
    }
    if (c == ':') {
      std::array<uint8_t, 16> b{};
      std::string_view zone;
      if (const char* err = ParseV6(text, &b, &zone)) return err;
      *out = Addr::From16(b, std::string(zone));
      return nullptr;
    }
    if (c == '%') return "missing IPv6 address";
  }
  return "unable to parse IP";
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& bytes) {
  Addr a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), kMappedPrefix.data(), 12);
  std::memcpy(a.bytes_.data() + 12, bytes.data(), 4);
  return a;
}

Addr Addr::From4(uint32_t value) {
  return From4(std::array<uint8_t, 4>{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// The family stays IPv6 even for bytes in the mapped range; turning such an address into IPv4
// takes a call to Unmap.
Addr Addr::From16(const std::array<uint8_t, 16>& bytes, std::string zone) {
  Addr a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::From128(uint64_t high, uint64_t low, std::string zone) {
  std::array<uint8_t, 16> b{};
  StoreBig64(b.data(), high);
  StoreBig64(b.data() + 8, low);
  return From16(b, std::move(zone));
}

Result<Addr> Addr::Parse(std::string_view text) {
  Addr a;
  if (const char* err = ParseAddrText(text, &a)) {
    return Error::Message("invalid IP address " + Quote(text) + ": " + err);
  }
  return a;
}

bool Addr::TryParse(std::string_view text, Addr* out) { return ParseAddrText(text, out) == nullptr; }

// The family test matters because a plain IPv4 address holds the same first 12 bytes.
bool Addr::is4in6() const {
  return family_ == Family::kV6 && std::memcmp(bytes_.data(), kMappedPrefix.data(), 12) == 0;
}

// Both forms share one byte layout, so only the family changes, and the zone is left behind.
Addr Addr::Unmap() const {
  if (!is4in6()) return *this;
  Addr a;
  a.family_ = Family::kV4;
  a.bytes_ = bytes_;
  return a;
}

uint32_t Addr::v4() const {
  return (uint32_t{bytes_[12]} << 24) | (uint32_t{bytes_[13]} << 16) | (uint32_t{bytes_[14]} << 8) |
         uint32_t{bytes_[15]};
}

uint64_t Addr::high64() const { return LoadBig64(bytes_.data()); }
uint64_t Addr::low64() const { return LoadBig64(bytes_.data() + 8); }

std::string Addr::ToString() const {
  std::string out;
  switch (family_) {
    case Family::kNone:
      return "invalid IP";
    case Family::kV4:
      AppendV4(out, bytes_.data() + 12);
      return out;
    case Family::kV6:
      break;
  }
  if (is4in6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (size_t g = 0; g < 8; ++g) {
      groups[g] = static_cast<uint16_t>((bytes_[2 * g] << 8) | bytes_[2 * g + 1]);
    }
    // The first longest run of two or more zero groups.
    int best_start = -1;
    // Starting at 1 keeps a lone zero group from being shortened, and the strict comparison below
    // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
    int best_len = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[end] == 0) ++end;
      if (end - g > best_len) {
        best_start = g;
        best_len = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        g += best_len - 1;
        continue;
      }
      // The group right after the "::" needs no colon of its own.
      if (g > 0 && g != best_start + best_len) out.push_back(':');
      const uint16_t v = groups[g];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const int d = (v >> shift) & 0xf;
        // Leading zeros are skipped, but the last digit is always written, so 0x0db8 gives "db8"
        // and a zero group gives "0".
        if (d != 0 || started || shift == 0) {
          out.push_back(HexDigit(d));
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::Message("invalid prefix " + Quote(text) + ": " + std::string(why));
  };
  // The last slash is the separator, so any earlier one stays in the address text and is judged
  // there.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  const std::string_view addr_text = text.substr(0, slash);
  Addr addr;
  if (const char* err = ParseAddrText(addr_text, &addr)) {
    return fail("invalid IP address " + Quote(addr_text) + ": " + err);
  }
  if (addr.is6() && !addr.zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits_text = text.substr(slash + 1);
  // Decimal digits only, no sign, no leading zero (a lone "0" is fine).
  bool digits_ok =
      !bits_text.empty() && bits_text.size() <= 18 && (bits_text.size() == 1 || bits_text[0] != '0');
  // The limit of 18 digits keeps this sum within a long long.
  long long bits = 0;
  for (size_t i = 0; digits_ok && i < bits_text.size(); ++i) {
    const char c = bits_text[i];
    digits_ok = c >= '0' && c <= '9';
    bits = bits * 10 + (c - '0');
  }
  if (!digits_ok) return fail("bad bits after slash: " + Quote(bits_text));
  if (bits > (addr.is4() ? 32 : 128)) return fail("prefix length out of range");
  return Prefix{std::move(addr), static_cast<int>(bits)};
}

// Policy::BuildTables relies on this clearing, since it takes the address as the start of its
// interval and sets the host bits to get the end.
Prefix Prefix::Masked() const {
  Prefix p = *this;
  if (!addr.valid()) return p;
  const int total = addr.is4() ? 32 : 128;
  const int keep = (addr.is4() ? 96 : 0) + (bits < 0 ? 0 : bits > total ? total : bits);
  std::array<uint8_t, 16> b = addr.bytes16();
  for (int i = 0; i < 16; ++i) {
    const int bit0 = i * 8;
    if (bit0 + 8 <= keep) continue;
    if (bit0 >= keep) {
      b[static_cast<size_t>(i)] = 0;
    } else {
      b[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00 >> (keep - bit0));
    }
  }
  if (addr.is4()) {
    p.addr = Addr::From4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
  } else {
    p.addr = Addr::From16(b, addr.zone());
  }
  return p;
}

// Requires bits to be within the family's range, because it bounds the byte index. With a length
// of 0 the loop does not run, so every address of the same family without a zone matches. A mapped
// IPv6 address does not match an IPv4 prefix, although their bytes may agree.
bool Prefix::Contains(const Addr& address) const {
  if (!address.valid() || address.family() != addr.family() || !address.zone().empty()) return false;
  const int offset = address.is4() ? 96 : 0;
  const int n = offset + bits;
  const auto& a = address.bytes16();
  const auto& p = addr.bytes16();
  for (int bit = offset; bit < n; ++bit) {
    const size_t byte = static_cast<size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((a[byte] & mask) != (p[byte] & mask)) return false;
  }
  return true;
}

std::string Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

}  // namespace kesto::network
