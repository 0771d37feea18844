// Request URIs of the app-local scheme come from pages: any bytes must get an answer, and with
// the start page present that answer is always a page.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/assets.h"

namespace {

const tavrin::AssetRegistry& registry() {
  static const tavrin::AssetRegistry assets = tavrin::embedded_assets();
  return assets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the URI begins, so the fuzzer need not discover the origin.
  static constexpr std::string_view kPrefixes[] = {"pages://localhost/", "pages://localhost", "http://pages.localhost/", ""};
  std::string uri(kPrefixes[data[0] % 4]);
  uri.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::uint64_t counter = 0;
  const tavrin::RandomSource random = [&](std::span<std::uint8_t> out) -> tavrin::Result<void> {
    ++counter;
    std::memset(out.data(), static_cast<int>(counter), out.size());
    return {};
  };
  const auto response = tavrin::serve_app_local(
      registry(), "default-src 'self'; script-src 'self'; style-src 'self'", uri, "pages://localhost", random);
  if (response.status != 200 || response.body.empty()) std::abort();
  for (const auto& [name, value] : response.headers) {
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
