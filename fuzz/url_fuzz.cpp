// Parses arbitrary bytes as a URL, alone and against bases of each kind, and checks that what
// the serialiser writes reads back as the same URL. The setters and the form parser get the
// same bytes; they must never crash and their results must serialise stably too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/form_urlencoded.h"
#include "support/url.h"

namespace {

using tavrin::Url;

void check_round_trip(const Url& url, const char* what) {
  const std::string href = url.href();
  const auto again = Url::parse(href);
  if (!again) {
    std::fprintf(stderr, "%s: href %s does not parse again\n", what, href.c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "%s: href %s parses again as %s\n", what, href.c_str(), again->href().c_str());
    std::abort();
  }
}

const Url& base(int which) {
  static const Url bases[] = {
      *Url::parse("https://user:pass@example.com:8080/a/b/c?q=1#f"),
      *Url::parse("sc://host/p/q"),
      *Url::parse("file:///C:/dir/file"),
      *Url::parse("mailto:someone@example.net"),
  };
  return bases[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The length picks the base, so that every base meets every input shape without running
  // each input four times.
  const Url& chosen = base(static_cast<int>(size % 4));
  if (const auto url = Url::parse(input)) check_round_trip(*url, "parse");
  if (const auto url = Url::parse(input, &chosen)) check_round_trip(*url, "parse with base");
  // "input\nbase": both halves from the fuzzer.
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    if (const auto url = Url::parse(input.substr(0, nl), input.substr(nl + 1))) check_round_trip(*url, "base text");
  }

  using Setter = bool (Url::*)(std::string_view);
  static constexpr Setter setters[] = {&Url::set_href,     &Url::set_protocol, &Url::set_username,
                                       &Url::set_password, &Url::set_host,     &Url::set_hostname,
                                       &Url::set_port,     &Url::set_pathname, &Url::set_search,
                                       &Url::set_hash};
  for (Setter setter : setters) {
    Url url = chosen;
    (url.*setter)(input);
    check_round_trip(url, "setter");
  }

  (void)tavrin::domain_to_ascii(input, false);
  (void)tavrin::domain_to_ascii(input, true);

  const tavrin::FormPairs pairs = tavrin::form_parse(input);
  if (tavrin::form_parse(tavrin::form_serialize(pairs)) != pairs) {
    std::fprintf(stderr, "form pairs change through serialise and parse\n");
    std::abort();
  }
  return 0;
}
