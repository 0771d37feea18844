#pragma once
// application/x-www-form-urlencoded parsing and serialising (WHATWG URL Standard).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Names and values decoded ("+" is a space, escapes decoded, invalid UTF-8 becomes U+FFFD).
FormPairs form_parse(std::string_view input);
std::string form_serialize(const FormPairs& pairs);
// Value of the first pair named `name`, if any.
const std::string* form_first(const FormPairs& pairs, std::string_view name);

}  // namespace tavrin
