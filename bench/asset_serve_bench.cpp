// One request of the app-local scheme as the shell serves it: decompress the page, build its
// policy, draw a nonce from the system's secure random source.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>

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

// The floor of the one above, in the same run: a bare Brotli decode of the same stored bytes
// into a buffer of the page's size. What serving costs beyond it (policy, nonces, headers) is ours.
void brotli_decode_start_page_floor(benchmark::State& state) {
  const tavrin::AssetRegistry registry = tavrin::embedded_assets();
  const std::string& stored = registry.pages.at("/index.html");
  const std::size_t size = registry.fetch_asset("/index.html").value().size();
  for (auto _ : state) {
    std::string out(size, '\0');
    std::size_t out_size = size;
    if (BrotliDecoderDecompress(stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()), &out_size,
                                reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != size)
      state.SkipWithError("start page does not decode");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(brotli_decode_start_page_floor)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
