/*
 * Parses and writes form-encoded name/value lists, keeping order and duplicates; parsing splits on
 * "&" then the first "=", and both directions turn ill-formed UTF-8 into U+FFFD.
 */
#include "support/form_urlencoded.h"

#include <algorithm>

#include "support/url.h"
#include "support/utf8.h"

namespace tavrin {
namespace {

std::string decode_part(std::string_view bytes) {
  std::string text(bytes);
  // Plus turns into a space before percent-decoding, so an escaped "%2B" still comes out as a
  // literal "+".
  std::replace(text.begin(), text.end(), '+', ' ');
  std::string decoded = percent_decode(text);
  if (is_valid_utf8(decoded)) return decoded;
  return to_utf8_lossy(decoded);
}

}  // namespace

FormPairs form_parse(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // Empty pieces from "a&&b" or a trailing "&" are skipped; a piece without "=" yields an empty
    // value.
    if (sequence.empty()) continue;
    const auto eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    pairs.emplace_back(decode_part(name), decode_part(value));
  }
  return pairs;
}

std::string form_serialize(const FormPairs& pairs) {
  // Names and values are text: ill-formed UTF-8 goes out as U+FFFD, never as raw bytes.
  const auto encode = [](const std::string& s) {
    return percent_encode(is_valid_utf8(s) ? s : to_utf8_lossy(s), PercentEncodeSet::FormUrlencoded, true);
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

// Returns a pointer into pairs, valid only while the vector is unchanged; nullptr when no pair
// matches.
const std::string* form_first(const FormPairs& pairs, std::string_view name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return &pair.second;
  }
  return nullptr;
}

}  // namespace tavrin
