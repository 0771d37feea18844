// One request of the app-local scheme as the shell serves it: decompress the page, build its
// policy, draw a nonce from the system's secure random source.
#include <benchmark/benchmark.h>

#include "build_settings.h"
#include "config/assets.h"
#include "support/crypto.h"

namespace {

void serve_start_page(benchmark::State& state) {
  const tavrin::AssetRegistry registry = tavrin::embedded_assets();
  const std::string policy =
      std::string("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; ") +
      "connect-src 'self' ipc: http://ipc.localhost " + tavrin::build::kOrigin;
  const tavrin::RandomSource random = [](std::span<std::uint8_t> out) { return tavrin::random_bytes(out); };
  for (auto _ : state) {
    auto response = tavrin::serve_app_local(registry, policy, "pages://localhost/index.html", "pages://localhost", random);
    if (response.status != 200) state.SkipWithError("start page not served");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(serve_start_page)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
