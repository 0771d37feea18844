/*
 * Checks how choose_compositing turns the GPU setting and the reported renderer name into a
 * compositing mode, and how read_gpu_setting parses the variable's text. A parameter table lists
 * renderer strings. Under Auto, software rasterisers, blank names and a missing device map to
 * Never, and hardware renderers map to EngineDefault. On and Off override every row.
 */
#include "platform/rendering.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

struct RendererCase {
  const char* name;
  std::optional<std::string> renderer;  // nullopt: no GPU device on the machine
  // Expected result under GpuSetting::Auto for this renderer.
  Compositing automatic;
};

class RendererChoice : public ::testing::TestWithParam<RendererCase> {};

TEST_P(RendererChoice, composites_only_where_a_gpu_draws_unless_forced) {
  const auto& row = GetParam();
  // Converts the owned string to a view for the calls. The view borrows from row, which outlives
  // them.
  const std::optional<std::string_view> renderer =
      row.renderer ? std::optional<std::string_view>(*row.renderer) : std::nullopt;
  EXPECT_EQ(choose_compositing(GpuSetting::Auto, renderer), row.automatic);
  // The variable wins over the machine in both directions.
  EXPECT_EQ(choose_compositing(GpuSetting::On, renderer), Compositing::Always);
  EXPECT_EQ(choose_compositing(GpuSetting::Off, renderer), Compositing::Never);
}

// Matching must look beyond single words in the name. A hardware name that mentions LLVM stays
// EngineDefault, and so does a virtualised renderer wrapping a hardware one. A software rasteriser
// wrapped in another layer, or written in upper case, is still Never.
INSTANTIATE_TEST_SUITE_P(
    Renderers, RendererChoice,
    ::testing::Values(
        RendererCase{"no_gpu_device", std::nullopt, Compositing::Never},
        RendererCase{"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::Never},
        RendererCase{"softpipe", "softpipe", Compositing::Never},
        RendererCase{"dri_swrast", "Mesa DRI swrast", Compositing::Never},
        RendererCase{"software_rasterizer", "Software Rasterizer", Compositing::Never},
        RendererCase{"zink_on_lavapipe", "zink (Lavapipe (LLVM 15.0.6, 256 bits))", Compositing::Never},
        RendererCase{"wsl_warp", "D3D12 (Microsoft Basic Render Driver)", Compositing::Never},
        RendererCase{"empty_name", "  ", Compositing::Never},
        RendererCase{"intel", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::EngineDefault},
        RendererCase{"amd_built_with_llvm", "AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)",
                     Compositing::EngineDefault},
        RendererCase{"nvidia", "NVIDIA GeForce RTX 3060/PCIe/SSE2", Compositing::EngineDefault},
        RendererCase{"virgl_host_gpu", "virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", Compositing::EngineDefault},
        RendererCase{"upper_case_llvmpipe", "LLVMPIPE (LLVM 16)", Compositing::Never}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpuSetting, reads_on_and_off_and_refuses_other_words) {
  // An unset variable and an empty value both mean Auto. Matching of on and off ignores case, as
  // OFF shows.
  EXPECT_EQ(read_gpu_setting(std::nullopt).value(), GpuSetting::Auto);
  EXPECT_EQ(read_gpu_setting("").value(), GpuSetting::Auto);
  EXPECT_EQ(read_gpu_setting("on").value(), GpuSetting::On);
  EXPECT_EQ(read_gpu_setting("OFF").value(), GpuSetting::Off);
  // Only the exact words pass: surrounding spaces, numbers, yes and even auto are refused. Each
  // error must name the variable so the user knows what to correct.
  for (const char* wrong : {"1", "yes", "auto", " on", "off "}) {
    auto read = read_gpu_setting(wrong);
    ASSERT_FALSE(read) << wrong;
    EXPECT_NE(read.error().find("TAVRIN_GPU"), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace tavrin::platform
