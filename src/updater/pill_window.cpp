#include "updater/pill_window.h"

#include <algorithm>
#include <cmath>

#include "lib/addresses.h"
#include "support/form_urlencoded.h"

namespace tavrin {

namespace {

bool has_focus(platform::App& app, std::string_view label) {
  const auto window = app.window(label);
  if (!window) return false;
  const auto focused = window->is_focused();
  return focused && *focused;
}

// The check that schedule_blur_hide delays; both windows are asked, "main" first.
void hide_unless_focused(platform::App& app) {
  const bool main_focused = has_focus(app, kMainWindow);
  const bool pill_focused = has_focus(app, kPillWindow);
  if (!main_focused && !pill_focused) hide_pill(app);
}

}  // namespace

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

platform::WindowSpec pill_window_spec(const UpdatePillInfo& info) {
  platform::WindowSpec spec;
  spec.label = std::string(kPillWindow);
  spec.url = platform::WebviewUrl::app(pill_url(info));
  spec.title = "Mise à jour Tavrin";
  spec.inner_size = {static_cast<std::int64_t>(kPillWidth), static_cast<std::int64_t>(kPillHeight)};
  spec.shadow = false;
  spec.resizable = false;
  spec.visible = false;  // shown once placed
  spec.transparent = true;
  spec.painted_element = ".pill";
  spec.decorations = false;
  spec.skip_taskbar = true;  // an overlay of "main", not a window of its own in the taskbar or pager
  spec.always_on_top = true;
  spec.focused = false;
  return spec;
}

void position_pill(platform::App& app) {
  const auto main = app.window(kMainWindow);
  const auto pill = app.window(kPillWindow);
  if (!main || !pill) return;
  const auto outer = main->outer_position();
  const auto size = main->outer_size();
  const auto scale = main->scale_factor();
  if (!outer || !size || !scale) return;
  // A scale the system should never answer would send the pill to an undefined place.
  if (!std::isfinite(*scale) || *scale <= 0) return;
  (void)pill->set_logical_position(pill_position(*outer, *size, *scale));
}

void hide_pill(platform::App& app) {
  if (const auto pill = app.window(kPillWindow)) (void)pill->hide();
}

void schedule_blur_hide(platform::App& app) {
  // The timer fires off the main thread; the decision is posted to the main thread, where the
  // focus queries are answered anyway, so no thread ever waits for the main thread here.
  auto check = [&app] { app.run_on_main([&app] { hide_unless_focused(app); }); };
  if (const auto timer = app.state<BlurHideTimer>()) timer->after(kPillBlurDelay, std::move(check));
  else app.runtime().after(kPillBlurDelay, std::move(check));
}

void on_pill_window_event(platform::App& app, const platform::WindowEvent& event) {
  const auto* focus = std::get_if<platform::WindowEvent::Focused>(&event.kind);
  if (focus && !focus->focused) schedule_blur_hide(app);
}

}  // namespace tavrin
