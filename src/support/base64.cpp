/*
 * Encodes bytes to Base64 in the standard alphabet with padding or the URL-safe one without, and
 * decodes only the padded standard form through a 256-entry table built at compile time. Encoding
 * packs each three bytes into 24 bits and emits four 6-bit indices; decoding shifts 6 bits per
 * character into an accumulator and flushes three bytes every fourth character.
 */
#include "support/base64.h"

#include <array>

namespace tavrin {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Room for the padded length: 5 bytes give (5+2)/3*4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  // A single trailing byte fills 8 of 12 bits, so two characters; 0xFF gives indices 63 and 48.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Every byte outside the alphabet maps to -1, which decoding rejects; "-" and "_" are absent, so
  // decoding takes the standard alphabet only.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // One "=" at the end means three data characters in the last group, two mean two.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_chars = text.size() - padding;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // includes a "=" before the final padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    // Each fourth character completes 24 bits; resetting acc leaves only the last partial group's
    // bits for the padding checks below.
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == 2) {  // two characters: 12 bits, one byte, 4 bits that must be zero
    if (acc & 0x0F) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {  // three characters: 18 bits, two bytes, 2 bits that must be zero
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace tavrin
