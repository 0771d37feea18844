#pragma once
// UTF-8 validity and lossy conversion. Text that crosses a process boundary (command-line
// arguments, working directories) is only bytes; whoever reads it as UTF-8 must agree on
// what is valid and on how invalid bytes turn into U+FFFD.
#include <string>
#include <string_view>

namespace tavrin {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. U+0000 is valid.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed subsequence replaced by U+FFFD, one replacement per maximal
// subpart (the substitution the Unicode Standard recommends and the WHATWG decoder uses).
// Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken
};
// The code point that starts at byte `at` (< text.size()). A malformed or cut sequence gives
// U+FFFD for one byte, so a walk over any text always moves on.
CodePoint decode_utf8_at(std::string_view text, std::size_t at);
void append_utf8(std::string& out, char32_t c);

}  // namespace tavrin
