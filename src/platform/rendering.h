#pragma once
// How the web views draw: with WebKit's GL compositing or without it.
//
// GL compositing pays off only where a GPU does the drawing. On a software rasteriser (Mesa's
// llvmpipe or softpipe, or no GL at all) it costs the engine's processes some 140 MB of private
// memory and a tenth of the start for nothing, so there the views draw without it.
#include <optional>
#include <string_view>

#include "support/result.h"

namespace tavrin::platform {

// The environment variable that overrides the machine's choice: "on" or "off".
inline constexpr std::string_view kGpuVariable = "TAVRIN_GPU";

enum class GpuSetting { Auto, On, Off };

// What the web views are told. EngineDefault leaves WebKit's own choice untouched.
enum class Compositing { EngineDefault, Always, Never };

// The variable's value (absent or empty: Auto). Any other text is an error naming the accepted
// values; the caller goes on with Auto.
Result<GpuSetting> read_gpu_setting(std::optional<std::string_view> value);

// True for renderers that draw on the processor. An empty renderer string counts as one: a GL
// that cannot name its renderer is not one worth compositing on.
bool is_software_renderer(std::string_view renderer);

// `renderer` is the GL renderer string of the machine's GPU, nullopt where the machine has no
// GPU device at all.
Compositing choose_compositing(GpuSetting setting, const std::optional<std::string_view>& renderer);

}  // namespace tavrin::platform
