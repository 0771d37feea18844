/*
 * Turns accelerator text into modifier flags and a key: each "+"-ended prefix is matched
 * case-insensitively against the known modifier names, and what remains is the key. An unknown
 * modifier or an absent key fails, with the whole text quoted in the message.
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <cctype>

namespace tavrin::platform {
namespace {

// The four-iterator std::equal also requires equal lengths, so "Ctrl" does not match "Control".
bool same(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+');
    // The key comes last; "+" itself may be the key ("Ctrl++").
    if (plus == std::string_view::npos || plus + 1 == rest.size() || plus == 0) break;
    // For "Ctrl++", the first pass takes "Ctrl" and leaves "+"; there plus is 0, so the loop stops
    // and "+" is the key.
    const std::string_view modifier = rest.substr(0, plus);
    if (same(modifier, "CmdOrCtrl") || same(modifier, "CommandOrControl") || same(modifier, "Cmd") ||
        same(modifier, "Command") || same(modifier, "Ctrl") || same(modifier, "Control")) {
      out.ctrl = true;
    } else if (same(modifier, "Shift")) {
      out.shift = true;
    } else if (same(modifier, "Alt") || same(modifier, "Option")) {
      out.alt = true;
    } else if (same(modifier, "Super") || same(modifier, "Meta")) {
      out.super = true;
    } else {
      return fail("accélérateur « " + std::string(text) + " » : modificateur inconnu « " + std::string(modifier) + " »");
    }
    rest.remove_prefix(plus + 1);
  }
  // For "Ctrl+", the loop stops at once because the "+" ends the text; "Ctrl+" is then longer than
  // one character and holds "+", so it fails here.
  if (rest.empty() || (rest.size() > 1 && rest.find('+') != std::string_view::npos))
    return fail("accélérateur « " + std::string(text) + " » : touche absente");
  out.key = std::string(rest);
  return out;
}

}  // namespace tavrin::platform
