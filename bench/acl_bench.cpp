// Cost of judging one page call: the table lookup with its rule tests, and the whole check that
// the bridge runs before a command (origin, grants, refusal text). Target: well under 1 µs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "build_settings.h"
#include "config/capabilities.h"
#include "platform/bridge.h"

namespace {

using tavrin::platform::CallOrigin;

const tavrin::platform::CommandAuthority& authority() {
  static const auto built = tavrin::build_command_authority();
  if (!built) std::abort();
  return **built;
}

void find_grants_notify_desktop_remote_main(benchmark::State& state) {
  const auto& table = authority();
  const auto origin = CallOrigin::remote(std::string(tavrin::build::kOrigin) + "/");
  for (auto _ : state) {
    auto grants = table.find_grants("notify_desktop", "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(find_grants_notify_desktop_remote_main);

// A core command holds three rules: two fail on the window glob before any URL test.
void find_grants_core_command_remote_main(benchmark::State& state) {
  const auto& table = authority();
  const auto origin = CallOrigin::remote(std::string(tavrin::build::kOrigin) + "/");
  for (auto _ : state) {
    auto grants = table.find_grants("plugin:event|listen", "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(find_grants_core_command_remote_main);

void admit_call_refused_from_popup(benchmark::State& state) {
  const auto& table = authority();
  for (auto _ : state) {
    auto verdict = tavrin::platform::admit_call(table, "notify_desktop", "page-0", "page-0",
                                                tavrin::platform::classify_origin(tavrin::build::kOrigin));
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(admit_call_refused_from_popup);

void admit_call_local_open_app(benchmark::State& state) {
  const auto& table = authority();
  for (auto _ : state) {
    auto verdict =
        tavrin::platform::admit_call(table, "open_app", "main", "main", tavrin::platform::classify_origin("pages://localhost"));
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(admit_call_local_open_app);

void build_command_authority_at_start_up(benchmark::State& state) {
  for (auto _ : state) {
    auto built = tavrin::build_command_authority();
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(build_command_authority_at_start_up)->Unit(benchmark::kMillisecond);

}  // namespace
