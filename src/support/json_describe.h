#pragma once
// Reading typed values out of parsed JSON, with error texts worded the way pages already
// expect them from the command layer: "invalid type: string \"3\", expected u32" and the like.
// A reader names what it found and what it wanted; callers wrap the text with their context.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin {

// How a found value is named in a message: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"3\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// A double in its shortest round-trip digits, written out positionally (never with an
// exponent) and with ".0" added when that leaves no decimal point: 5 -> "5.0",
// 1e-7 -> "0.0000001", 1e300 -> "1" and 300 zeros and ".0". Infinities and NaN read
// "inf", "-inf", "NaN".
std::string float_text(double value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

// Integers from 0 to 4294967295 only ("u32"): a larger or negative integer is an invalid
// value, a number held as floating point (fraction, exponent, beyond 64 bits) an invalid type.
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::string> read_string(const nlohmann::json& value);  // "a string"
Result<bool> read_bool(const nlohmann::json& value);           // "a boolean"

}  // namespace tavrin
