#pragma once
// Reading a Set-Cookie text into a cookie, the way a cookie store following RFC 6265 and its
// cookie-prefix rules would accept it for a response from `request_host`.
//
// What this reader leaves out, because the program only ever builds its own cookie text:
// Expires is not read (Max-Age is), the default path is "/" (no request path is known), and
// there is no public-suffix list.
#include <string_view>

#include "platform/window.h"
#include "support/result.h"

namespace tavrin {

// An error when the text holds control characters, has neither a name nor a value, names a
// Domain that `request_host` is not inside, or breaks the "__Secure-" / "__Host-" prefix
// rules (a "__Host-" cookie must be Secure, host-only and on Path=/).
Result<platform::Cookie> parse_set_cookie(std::string_view text, std::string_view request_host);

}  // namespace tavrin
