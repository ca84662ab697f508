#pragma once
// A fixed Ed25519 key for the tools' tests: RFC 8032, section 7.1, test 1 - its seed, its
// public key, the signature of the empty message, and its key file exactly as
// `openssl genpkey -algorithm ed25519` and OpenSSL's PEM_write_bio_PrivateKey write one.

#include <string_view>

namespace kesto::tools::vector_key {

inline constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPublicKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
inline constexpr std::string_view kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace kesto::tools::vector_key
