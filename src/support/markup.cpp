/*
 * Escapes the three markup-significant characters as entities and copies every other byte
 * unchanged.
 */
#include "support/markup.h"

namespace tavrin {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace tavrin
