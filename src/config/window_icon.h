#pragma once
// The default window icon, also drawn as the tray icon: raw RGBA, row after row.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin {

inline constexpr std::uint32_t kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;

// A cream rounded tile on white with two near-black brackets around a red-orange bar; every
// pixel fully opaque.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();

}  // namespace tavrin
