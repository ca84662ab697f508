// Known answers for each primitive behind secure/crypto.h, so that every backend (OpenSSL
// on Linux, CNG and libgcrypt on Windows) is held to the same published values.
#include "secure/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/hex.h"

namespace kesto::secure::crypto {
namespace {

// Each pair of digits becomes one byte, so "af82" gives the two bytes 0xAF and 0x82. An empty text
// gives an empty string, a last digit without a partner is dropped, and std::stoi throws if a pair
// does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Hex(const Sha256Digest& digest) { return HexLower(std::span<const unsigned char>(digest)); }

TEST(CryptoSha256, KnownAnswersOneShotAndInPieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The third input is 56 bytes long: with SHA-256's one padding byte and eight length bytes it
  // needs 65, one more than a 64-byte block, so the padding spills into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The context is made from the algorithm, which is declared first and therefore destroyed last.
  auto algorithm = Sha256Algorithm::New();
  ASSERT_TRUE(algorithm.ok());
  auto context = Sha256Context::New(*algorithm);
  ASSERT_TRUE(context.ok());
  for (const Case& c : cases) {
    // Only the first 16 characters go into the trace, or a failure would print the million-byte
    // input.
    SCOPED_TRACE(c.input.substr(0, 16));
    Sha256Digest digest{};
    ASSERT_TRUE(Sha256(c.input, digest));
    EXPECT_EQ(Hex(digest), c.digest);
    // The same context serves one input after another, fed in uneven pieces.
    ASSERT_TRUE(context->Start());
    // 7,777 is not a multiple of the 64-byte block, so pieces end inside blocks. The million bytes
    // take 129 updates, the last of 4,544 bytes; the empty input takes none, and Finish directly
    // follows Start.
    for (size_t at = 0; at < c.input.size(); at += 7'777) {
      ASSERT_TRUE(context->Update(c.input.data() + at, std::min<size_t>(7'777, c.input.size() - at)));
    }
    ASSERT_TRUE(context->Finish(digest));
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

TEST(CryptoRandom, FillsAndDiffers) {
  std::string a(64, '\0'), b(64, '\0');
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(64, '\0'));
  // A request for zero bytes succeeds even with a null pointer.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

// RFC 8032, section 7.1, the first and the third test.
TEST(CryptoEd25519, VerifiesPublishedSignaturesAndRefusesAnyChange) {
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = Unhex(c.key), message = Unhex(c.message), signature = Unhex(c.signature);
    EXPECT_TRUE(VerifyEd25519(key, message, signature));
    std::string bad_signature = signature;
    // Flips the lowest bit of byte 10, which lies in the signature's first half, the encoded point
    // R.
    bad_signature[10] = static_cast<char>(bad_signature[10] ^ 1);
    EXPECT_FALSE(VerifyEd25519(key, message, bad_signature));
    EXPECT_FALSE(VerifyEd25519(key, message + "x", signature));
    // A key of 31 bytes, and below it a signature of 63, must give a plain false.
    EXPECT_FALSE(VerifyEd25519(key.substr(1), message, signature));
    EXPECT_FALSE(VerifyEd25519(key, message, signature.substr(1)));
  }
}

// Keys that encode points of small order are refused, and none of them ends the process.
TEST(CryptoEd25519, RefusesSmallOrderKeys) {
  // This is the signature of the first case above, made over the empty message but for another
  // key.
  const std::string signature = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe24655141438e7a100b");
  const std::string zeros(32, '\0');
  std::string zero_y_negative_x = zeros;
  // The key is a little-endian y whose top bit, in byte 31, carries the sign of x; here y stays 0
  // and only the sign is set.
  zero_y_negative_x[31] = static_cast<char>(0x80);
  std::string identity = zeros;
  identity[0] = 1;
  const std::string order_eight = Unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  // The field prime p is 2^255 - 19, bytes ed ff .. ff 7f. One less, ec, is y = -1; one more, ee,
  // is y = 1 written unreduced, so comparing bytes with the identity alone would miss it.
  const std::string minus_one = Unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const std::string one_plus_p = Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const std::string& key : {zeros, zero_y_negative_x, identity, order_eight, minus_one, one_plus_p}) {
    SCOPED_TRACE(HexLower(key));
    EXPECT_FALSE(VerifyEd25519(key, "", signature));
    // With S = 0 the base point drops out of the verification equation, and a small-order key
    // leaves only a few possible results for R to match.
    EXPECT_FALSE(VerifyEd25519(key, "", std::string(64, '\0')));
  }
}

// The GCM test cases of McGrew and Viega (1, 2, 13 and 14): zero keys, a zero nonce.
TEST(CryptoAesGcm, KnownAnswersRoundTripsAndTampering) {
  struct Case {
    size_t key_bytes;
    std::string plaintext, ciphertext, tag;
  };
  // Plaintexts are hex too: 32 characters '0' become 16 zero bytes after Unhex.
  const Case cases[] = {
      {16, "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {16, std::string(32, '0'), "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {32, "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {32, std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const std::string nonce(kGcmNonceBytes, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_bytes);
    SCOPED_TRACE(c.ciphertext);
    const std::string key(c.key_bytes, '\0');
    ASSERT_TRUE(IsAesKeySize(key.size()));
    const std::string plaintext = Unhex(c.plaintext);
    // The sealed buffer is the ciphertext, as long as the plaintext, followed by the tag: 16 + 16
    // bytes for the longer cases, the tag alone for the empty ones.
    std::string sealed(plaintext.size() + kGcmTagBytes, '\0');
    ASSERT_EQ(AesGcmSeal(key, nonce, "", plaintext, reinterpret_cast<unsigned char*>(sealed.data())),
              GcmStatus::kOk);
    EXPECT_EQ(HexLower(sealed), c.ciphertext + c.tag);

    // Both views point into sealed, which must stay unchanged while they are used.
    const std::string_view body = std::string_view(sealed).substr(0, plaintext.size());
    const std::string_view tag = std::string_view(sealed).substr(plaintext.size());
    std::string opened(body.size(), '\0');
    EXPECT_EQ(AesGcmOpen(key, nonce, "", body, tag, reinterpret_cast<unsigned char*>(opened.data())),
              GcmStatus::kOk);
    EXPECT_EQ(opened, plaintext);
    // Other additional data, or a changed tag, is refused as not authentic.
    EXPECT_EQ(AesGcmOpen(key, nonce, "aad", body, tag, reinterpret_cast<unsigned char*>(opened.data())),
              GcmStatus::kNotAuthentic);
    // The tag is copied before the change, since the view is read-only and shares its bytes with
    // sealed.
    std::string bad_tag(tag);
    bad_tag[0] = static_cast<char>(bad_tag[0] ^ 1);
    EXPECT_EQ(AesGcmOpen(key, nonce, "", body, bad_tag, reinterpret_cast<unsigned char*>(opened.data())),
              GcmStatus::kNotAuthentic);
  }
  EXPECT_FALSE(IsAesKeySize(0));
  EXPECT_FALSE(IsAesKeySize(31));
  // 24 bytes is an accepted key size too, though the cases above use only 16 and 32.
  EXPECT_TRUE(IsAesKeySize(24));
}

}  // namespace
}  // namespace kesto::secure::crypto
