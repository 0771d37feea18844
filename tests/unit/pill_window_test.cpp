#include "updater/pill_window.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_app.h"

namespace tavrin {
namespace {

using platform::LogicalPosition;
using testing::FakeApp;

TEST(PillUrl, carries_the_version_and_only_non_empty_notes_form_encoded) {
  struct Case {
    const char* name;
    UpdatePillInfo info;
    const char* url;
  };
  const Case cases[] = {
      {"empty_notes_give_version_only", {"1.4.0", ""}, "update-pill.html?version=1.4.0"},
      {"spaces_become_plus", {"1.2.4", "Correctifs et nouveautés"}, "update-pill.html?version=1.2.4&notes=Correctifs+et+nouveaut%C3%A9s"},
      {"reserved_bytes_are_escaped", {"2.0.0-rc.1+build.5", "a&b=c/d?e#f%"},
       "update-pill.html?version=2.0.0-rc.1%2Bbuild.5&notes=a%26b%3Dc%2Fd%3Fe%23f%25"},
      {"form_safe_bytes_stay", {"1.0.0", "*-._~'!"}, "update-pill.html?version=1.0.0&notes=*-._%7E%27%21"},
      {"line_breaks_and_typographic_quotes", {"1.0.0", "l’écran\nsuite…"},
       "update-pill.html?version=1.0.0&notes=l%E2%80%99%C3%A9cran%0Asuite%E2%80%A6"},
      {"empty_version_is_still_written", {"", "x"}, "update-pill.html?version=&notes=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pill_url(c.info), c.url);
  }
}

TEST(PillPosition, sits_inside_the_bottom_right_corner_of_the_main_frame) {
  struct Case {
    const char* name;
    platform::Position outer;
    platform::Size size;
    double scale;
    LogicalPosition expected;
  };
  const Case cases[] = {
      {"ordinary_window", {100, 50}, {1000, 700}, 1, {564, 668}},
      {"window_smaller_than_the_pill_keeps_its_corner", {100, 50}, {400, 60}, 1, {100, 50}},
      {"double_scale_works_in_logical_units", {200, 100}, {2000, 1400}, 2, {564, 668}},
      {"exactly_pill_plus_margin_wide", {0, 0}, {536, 82}, 1, {0, 0}},
      {"one_unit_wider_and_taller", {0, 0}, {537, 83}, 1, {1, 1}},
      {"negative_position_on_a_left_monitor", {-1920, -40}, {1000, 700}, 1, {-1456, 578}},
      {"odd_physical_pixels_give_half_units", {3, 5}, {1610, 1130}, 2, {270.5, 485.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = pill_position(c.outer, c.size, c.scale);
    EXPECT_DOUBLE_EQ(at.x, c.expected.x);
    EXPECT_DOUBLE_EQ(at.y, c.expected.y);
  }
}

TEST(EnsurePillCaller, admits_only_the_exact_pill_label) {
  FakeApp app;
  struct Case {
    const char* label;
    bool admitted;
  };
  const Case cases[] = {
      {"update-pill", true}, {"main", false}, {"page-0", false}, {"update-pill-2", false},
      {"Update-pill", false}, {"update-pil", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto window = app.create_window(platform::WindowSpec{.label = c.label}).value();
    const auto outcome = ensure_pill_caller(*window);
    EXPECT_EQ(outcome.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(outcome.error(), "Commande réservée à la pastille locale de mise à jour.");
    }
  }
}

}  // namespace
}  // namespace tavrin
