/*
 * Tests the base64 helpers: standard encoding with padding, URL-alphabet encoding without padding,
 * and strict decoding back to bytes. Published vectors and a round trip over every byte value
 * cover correct input. A table of malformed or non-canonical text checks that the decoder returns
 * an empty optional instead of guessing.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Reinterprets the characters of s as unsigned bytes without copying, so the span is valid only
// while s's storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10.
struct Vector {
  const char* plain;
  const char* standard;
  const char* url_nopad;
};
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, rfc4648_vectors_encode_and_decode) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64_encode(bytes_of(v.plain)), v.standard);
    EXPECT_EQ(base64url_encode_nopad(bytes_of(v.plain)), v.url_nopad);
    EXPECT_EQ(base64_decode(v.standard), vec(v.plain));
  }
}

TEST(Base64, url_alphabet_replaces_plus_and_slash) {
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode_nopad(high), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, every_byte_value_round_trips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The four lengths cover every remainder modulo 3 (253 leaves 1, 254 leaves 2, 255 leaves 0, 256
  // leaves 1), so each padding form is tried with high byte values present.
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << len;
  }
}

TEST(Base64, decoding_refuses_non_canonical_or_foreign_text) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"missing_padding", "Zg"},
      {"length_not_multiple_of_4", "Zm9vY"},
      {"three_pad_chars", "Z==="},
      {"padding_in_the_middle", "Zg==Zm8="},
      {"padding_before_data", "=Zm8"},
      {"only_padding", "===="},
      {"url_alphabet", "-_-_"},
      {"whitespace", "Zm9v\nYmFy"},
      {"trailing_space", "Zm9v "},
      {"nonzero_bits_before_double_pad", "Zh=="},
      {"nonzero_bits_before_single_pad", "Zm9="},
      {"embedded_nul", std::string_view("Zm\0v", 4)},
      {"high_byte", "Zm9\xC3"},
  };
  // Only has_value() is checked, so every case must be refused outright rather than decoded to
  // something else.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(base64_decode(text).has_value()) << name;
  }
}

}  // namespace
}  // namespace tavrin
