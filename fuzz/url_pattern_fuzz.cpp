// Compiles arbitrary bytes as a URL pattern (constructor string, alone and against a base) and,
// when they compile, matches a fixed address. Neither step may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/url_pattern.h"

namespace {

void exercise(const tavrin::Result<tavrin::UrlPattern>& pattern) {
  if (!pattern) return;
  (void)pattern->test("https://tavrin.fr/dashboard/a/b?source=desktop#top");
  (void)pattern->exec("https://user:pw@[::1]:8443/caf%C3%A9/x?q=1");
  (void)pattern->exec("data:text/plain,hello");
  (void)pattern->has_regexp_groups();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exercise(tavrin::UrlPattern::compile(text));
  exercise(tavrin::UrlPattern::compile(text, std::string_view("https://tavrin.fr/base/")));
  // The same bytes as a single component of a dictionary, where all the syntax can appear.
  tavrin::UrlPatternInit init;
  init.pathname = std::string(text);
  exercise(tavrin::UrlPattern::compile(init));
  return 0;
}
