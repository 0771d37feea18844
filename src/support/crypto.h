#pragma once
// The few cryptographic primitives the shell needs directly, on OpenSSL 3.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/result.h"

namespace tavrin {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// Fills `out` from the operating system's secure random source; the error names the cause.
Result<void> random_bytes(std::span<std::uint8_t> out);

// Compares secrets without revealing through timing where they first differ. The length is
// not secret and is compared first.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavrin
