#include "platform/rendering.h"

#include <array>
#include <cctype>
#include <string>

namespace tavrin::platform {
namespace {

// Lowercase pieces of the renderer strings of GLs that draw on the processor: Mesa's
// rasterisers (also behind zink on lavapipe), the generic DRI software name, and Windows'
// WARP device under WSL.
constexpr std::array<std::string_view, 6> kSoftwareRenderers = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "microsoft basic render",
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<GpuSetting> read_gpu_setting(std::optional<std::string_view> value) {
  if (!value || value->empty()) return GpuSetting::Auto;
  const std::string text = lowercase(*value);
  if (text == "on") return GpuSetting::On;
  if (text == "off") return GpuSetting::Off;
  return fail(std::string(kGpuVariable) + "=" + std::string(*value) +
              " is not understood (\"on\" or \"off\"); the machine decides");
}

bool is_software_renderer(std::string_view renderer) {
  const std::string text = lowercase(renderer);
  if (text.find_first_not_of(" \t") == std::string::npos) return true;
  for (auto piece : kSoftwareRenderers)
    if (text.find(piece) != std::string::npos) return true;
  return false;
}

Compositing choose_compositing(GpuSetting setting, const std::optional<std::string_view>& renderer) {
  switch (setting) {
    case GpuSetting::On:
      return Compositing::Always;
    case GpuSetting::Off:
      return Compositing::Never;
    case GpuSetting::Auto:
      break;
  }
  if (!renderer || is_software_renderer(*renderer)) return Compositing::Never;
  return Compositing::EngineDefault;
}

}  // namespace tavrin::platform
