/*
 * Checks the crypto helpers: sha256 against published test vectors, sha256 with unpadded base64url
 * forming a PKCE challenge, random_bytes filling whole buffers, and constant_time_equal comparing
 * both length and content. hex renders digests as lowercase text for comparison.
 */
#include "support/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/base64.h"

namespace tavrin {
namespace {

// Each byte gives two lowercase hex digits, high nibble first, so 0xAB gives "ab".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Crypto, sha256_matches_the_fips_vectors) {
  EXPECT_EQ(hex(sha256(std::string_view{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // An embedded NUL must be hashed rather than ending the text, so the three-byte input must
  // differ from "a".
  const std::string nul_inside("a\0b", 3);
  EXPECT_NE(sha256(nul_inside), sha256("a"));
}

TEST(Crypto, pkce_challenge_of_the_rfc7636_example_verifier) {
  const auto digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge is the unpadded base64url text of the SHA-256 digest of the verifier.
  EXPECT_EQ(base64url_encode_nopad(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Crypto, random_bytes_fill_the_whole_buffer_and_differ_between_calls) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  // Two independent 64-byte draws matching by chance is out of reach, so equality would mean the
  // buffers were not filled.
  EXPECT_NE(a, b);
  // The tail is filled too: 16 zero bytes in a row by chance is out of reach.
  EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](auto v) { return v == 0; }));
  // An empty span is a valid request and succeeds.
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}).has_value());
}

TEST(Crypto, constant_time_equal_compares_length_and_every_byte) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "Secret"));
  // Length counts too, so a prefix or the empty string is unequal, and bytes after an embedded NUL
  // are still compared.
  EXPECT_FALSE(constant_time_equal("secret", "secret!"));
  EXPECT_FALSE(constant_time_equal("secret", ""));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace tavrin
