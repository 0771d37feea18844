/*
 * Times tavrin::Url::parse on three inputs: an absolute https address, a relative one resolved
 * against a parsed base and then serialised, and a host whose name holds non-ASCII UTF-8 bytes.
 */
#include <benchmark/benchmark.h>

#include "support/url.h"

namespace {

// The shape of most navigations: https, a few path segments, a query.
void BM_UrlParseTypicalHttps(benchmark::State& state) {
  for (auto _ : state) {
    auto url = tavrin::Url::parse("https://app.tavrin.fr/workspace/projects/42/board?view=list&sort=updated#top");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_UrlParseTypicalHttps);

void BM_UrlParseRelativeAndSerialise(benchmark::State& state) {
  const auto base = tavrin::Url::parse("https://app.tavrin.fr/workspace/projects/42/board");
  for (auto _ : state) {
    // The base is assumed to have parsed, and href() runs inside the timed loop, so this figure
    // covers resolution plus serialisation.
    auto url = tavrin::Url::parse("../43/board?view=list", &*base);
    benchmark::DoNotOptimize(url->href());
  }
}
BENCHMARK(BM_UrlParseRelativeAndSerialise);

void BM_UrlParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    // The literal is split in two because a hex escape takes every hex digit after it, so an
    // unbroken "\xBCcher" would swallow the 'c'.
    auto url = tavrin::Url::parse("https://b\xC3\xBC" "cher.example/");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_UrlParseInternationalHost);

}  // namespace
