/*
 * Turns parsed JSON values into the wording of error messages and reads typed values out of them.
 * describe_json_value names a value by its kind and, for scalars, by its text, using float_text
 * for doubles and quoted for strings. The invalid_* helpers and missing_field wrap such names into
 * whole messages. read_u32, read_string and read_bool return either the value or one of those
 * messages as a failed Result.
 */
#include "support/json_describe.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tavrin {

namespace {

// dump with the replace handler writes the string compactly, with JSON escapes and surrounding
// double quotes, and puts replacement characters in place of bytes that are not UTF-8.
std::string quoted(const std::string& text) {
  // Parsed JSON strings are valid UTF-8, but a value built in code may not be: never throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits come from the scientific form "d.ddde±x"; they are then laid
  // out positionally, which is how these values have always been shown to pages.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading '+', so it is skipped; a '-' is read as part of the
  // number.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  // Worked cases: 5 arrives as "5e+00", so digits is "5" and exponent 0, which equals n - 1,
  // giving "5" plus no zeros plus ".0". 1234.5 arrives as "1.2345e+03", so digits is "12345" and
  // exponent 3; with 5 digits the middle branch puts the point after 4 of them, giving "1234.5".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    // Example: 0.001 arrives as "1e-03", which gives "0.", then -(-3) - 1 = 2 zeros, then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // Both integer kinds produce the word "integer", whichever kind the parser stored.
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Type::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  // Only the discarded kind reaches this line.
  return "unit value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// Examples: -1 gives "invalid value: integer `-1`, expected u32". 4294967296 is also an invalid
// value. The string "3" gives "invalid type: string \"3\", expected u32", and 2.0 is an invalid
// type too.
Result<std::uint32_t> read_u32(const nlohmann::json& value) {
  constexpr std::string_view kWanted = "u32";
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(value, kWanted));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(value, kWanted));
    return static_cast<std::uint32_t>(n);
  }
  return fail(invalid_type(value, kWanted));
}

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace tavrin
