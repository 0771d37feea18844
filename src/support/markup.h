#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// Text for a reader of simple markup (a notification daemon's body): "&", "<" and ">" as
// entities, so the text shows as it stands.
std::string escape_markup(std::string_view text);

}  // namespace tavrin
