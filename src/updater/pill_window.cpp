#include "updater/pill_window.h"

#include <algorithm>

#include "support/form_urlencoded.h"

namespace tavrin {

std::string pill_url(const UpdatePillInfo& info) {
  FormPairs query{{"version", info.version}};
  if (!info.notes.empty()) query.emplace_back("notes", info.notes);
  return "update-pill.html?" + form_serialize(query);
}

platform::LogicalPosition pill_position(platform::Position outer, platform::Size outer_size, double scale) {
  const double x = static_cast<double>(outer.x) / scale, y = static_cast<double>(outer.y) / scale;
  const double w = static_cast<double>(outer_size.width) / scale, h = static_cast<double>(outer_size.height) / scale;
  return {x + std::max(0.0, (w - kPillWidth) - kPillMargin), y + std::max(0.0, (h - kPillHeight) - kPillMargin)};
}

}  // namespace tavrin
