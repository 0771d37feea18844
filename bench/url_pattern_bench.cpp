// The remote capability tests every page call's address against its URL pattern.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "support/url.h"
#include "support/url_pattern.h"

namespace {

constexpr const char* kPattern = "https://tavrin.fr/*";
constexpr const char* kPageUrl = "https://tavrin.fr/dashboard?source=desktop";

tavrin::UrlPattern compiled(const char* text) {
  auto pattern = tavrin::UrlPattern::compile(text);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

void BM_UrlPatternTest(benchmark::State& state) {
  const tavrin::UrlPattern pattern = compiled(kPattern);
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(kPageUrl));
}
BENCHMARK(BM_UrlPatternTest);

// The same call refused at the host, for a page of another origin.
void BM_UrlPatternTestOtherHost(benchmark::State& state) {
  const tavrin::UrlPattern pattern = compiled(kPattern);
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test("https://app.tavrin.fr/dashboard?source=desktop"));
}
BENCHMARK(BM_UrlPatternTestOtherHost);

// A pattern that needs the backtracking matcher in the pathname.
void BM_UrlPatternTestNamedGroups(benchmark::State& state) {
  const tavrin::UrlPattern pattern = compiled("https://tavrin.fr/:section/:page?*");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test("https://tavrin.fr/docs/install?x=1"));
}
BENCHMARK(BM_UrlPatternTestNamedGroups);

// The matcher alone, on an address parsed once.
void BM_UrlPatternTestParsedUrl(benchmark::State& state) {
  const tavrin::UrlPattern pattern = compiled(kPattern);
  const auto url = tavrin::Url::parse(kPageUrl);
  if (!url) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(*url));
}
BENCHMARK(BM_UrlPatternTestParsedUrl);

// What parsing the address alone costs, for reading the figures above.
void BM_UrlParseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::Url::parse(kPageUrl));
}
BENCHMARK(BM_UrlParseOnly);

void BM_UrlPatternCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::UrlPattern::compile(kPattern));
}
BENCHMARK(BM_UrlPatternCompile);

}  // namespace
