/*
 * Packs a decoded definitions record and its rule image into one byte string, and unpacks it
 * again. The encoder's PutField calls and the decoder's TakeField calls must keep the same order,
 * since fields carry no tags. Decoding reads through views into the payload, then reuses that
 * buffer for the image.
 */
#include "scan/definitions_cache.h"

#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "base/version.h"

namespace kesto::scan {
namespace {

void PutField(std::string& out, std::string_view field) {
  const auto length = static_cast<uint32_t>(field.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out += field;
}

// The next length-prefixed field of rest, advancing it; nothing when rest is too short.
std::optional<std::string_view> TakeField(std::string_view& rest) {
  uint32_t length = 0;
  if (rest.size() < sizeof length) return std::nullopt;
  // Copied out because a prefix can start at any offset, aligned or not.
  std::memcpy(&length, rest.data(), sizeof length);
  rest.remove_prefix(sizeof length);
  // With 10 bytes at entry and a length of 7, only 6 remain here: no field.
  if (rest.size() < length) return std::nullopt;
  const std::string_view field = rest.substr(0, length);
  rest.remove_prefix(length);
  return field;
}

}  // namespace

std::string EncodeDefinitionsEntry(std::string_view update_key, const model::Definitions& record,
                                   std::string_view rule_image, std::string_view rule_image_digest) {
  // Filled field by field so the rules are never copied; a new record field is cached only if
  // added here.
  model::Definitions head;
  head.sequence = record.sequence;
  head.created = record.created;
  head.expires = record.expires;
  head.blocked_domains = record.blocked_domains;
  head.blocked_networks = record.blocked_networks;
  auto text = json::Encode(head, json::Style::kCompact);
  if (!text.ok()) return {};  // an empty payload decodes as no entry
  std::string out;
  out.reserve(kVersion.size() + update_key.size() + text->size() + 64 + rule_image.size() + 16);
  PutField(out, kVersion);
  PutField(out, update_key);
  PutField(out, *text);
  PutField(out, rule_image_digest);
  out += rule_image;
  return out;
}

std::optional<DecodedDefinitions> DecodeDefinitionsEntry(std::string payload, std::string_view update_key) {
  std::string_view rest(payload);
  const auto version = TakeField(rest);
  const auto key = TakeField(rest);
  const auto text = TakeField(rest);
  const auto digest = TakeField(rest);
  if (!version || !key || !text || !digest || *version != kVersion || *key != update_key ||
      !secure::IsCacheKey(*digest))
    return std::nullopt;
  DecodedDefinitions out;
  out.rule_image_digest = std::string(*digest);
  if (Error err = json::Decode(*text, out.record); !err.ok() || !out.record.rules.empty())
    return std::nullopt;
  // A 1000-byte payload with 700 bytes left in rest has its image at 300. The erase invalidates
  // every view taken above, so digest and text must be used before it.
  const size_t image_at = payload.size() - rest.size();
  payload.erase(0, image_at);
  out.rule_image = std::move(payload);
  return out;
}

}  // namespace kesto::scan
