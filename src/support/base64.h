#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without
// padding that sign-in challenges use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);

// Standard alphabet, canonical form only: the length is a multiple of 4, "=" appears only as
// the final one or two characters, the unused bits before the padding are zero, and no
// whitespace or other character is accepted. nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tavrin
