/*
 * Gives a window the start page's background and, for a transparent window on a screen that is not
 * composited, cuts its visible and input shape to the rounded box of one element of its page.
 * shape_to_painted_element hangs a Shape on the window as object data, injects a script that posts
 * the element's box to a message handler, and listens for compositing changes. Each message is
 * checked by read_box, stored in the Shape, and turned into a region by apply_shape through
 * rounded_box_region. paint_start_background works on its own.
 */
#include "platform/gtk/window_paint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "build_settings.h"
#include "platform/guard.h"

namespace tavrin::gtk {
namespace {

// The same name registers the message handler, picks the signal detail and is written into the
// page script, so all three must stay in step.
constexpr char kShapeHandler[] = "tavrinShape";
// Key under which the window carries its Shape; the Shape is deleted when the window is destroyed.
constexpr char kShapeKey[] = "tavrin-shape";

// The painted element's box in the window, in logical pixels, and its corner radius.
struct Box {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

struct Shape {
  std::optional<Box> box;  // none until the page has reported it
};

// Reports the element's layout box (transforms, such as an entry animation, left out) whenever
// its size changes; the first report comes as soon as the element exists.
std::string shape_script(const std::string& selector) {
  // The selector goes in as a JSON string literal, so quotes or backslashes in it cannot break the
  // script.
  return "(() => {\n"
         "  const selector = " + nlohmann::json(selector).dump() + ";\n" +
         "  const handler = window.webkit.messageHandlers." + kShapeHandler + ";\n" +
         R"JS(  const report = (element) => {
    let x = 0, y = 0;
    for (let e = element; e; e = e.offsetParent) { x += e.offsetLeft; y += e.offsetTop; }
    const radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
    handler.postMessage([x, y, element.offsetWidth, element.offsetHeight, radius]);
  };
  const start = () => {
    const element = document.querySelector(selector);
    if (element) new ResizeObserver(() => report(element)).observe(element);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
)JS";
}

// What the page sent, when it is five finite numbers of a sensible size.
std::optional<Box> read_box(JSCValue* value) {
  if (!jsc_value_is_array(value)) return std::nullopt;
  // Each of the five entries must be a finite number within ±100000, or the whole message is
  // dropped.
  std::array<double, 5> numbers{};
  for (guint i = 0; i < numbers.size(); ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, i);
    const bool number = jsc_value_is_number(item);
    numbers[i] = number ? jsc_value_to_double(item) : 0;
    g_object_unref(item);
    if (!number || !std::isfinite(numbers[i]) || std::abs(numbers[i]) > 100000) return std::nullopt;
  }
  const Box box{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
  // An element with no area, or a negative radius, gives no box at all.
  if (box.width <= 0 || box.height <= 0 || box.radius < 0) return std::nullopt;
  return box;
}

// The box with rounded corners as a region, one strip per row of pixels, kept inside the window.
cairo_region_t* rounded_box_region(const Box& box, int window_width, int window_height) {
  cairo_region_t* region = cairo_region_create();
  const int left = static_cast<int>(std::lround(box.x)), top = static_cast<int>(std::lround(box.y));
  const int width = static_cast<int>(std::lround(box.width)), height = static_cast<int>(std::lround(box.height));
  // The radius is capped at half the shorter side so opposite corners never overlap: a 100×40 box
  // with radius 30 uses 20.
  const double radius = std::min(box.radius, std::min(width, height) / 2.0);
  // Rows above the window (negative top) and below its bottom are skipped, so only visible rows
  // are built.
  for (int row = std::max(0, -top); row < std::min(height, window_height - top); ++row) {
    const double middle = row + 0.5;
    double from_centre = 0;  // vertical distance from the centre of the row's corners
    if (middle < radius) from_centre = radius - middle;
    else if (middle > height - radius) from_centre = middle - (height - radius);
    // Each row's inset comes from the circle at its row centre: with radius 20, row 0 (centre 0.5,
    // distance 19.5) gives lround(20 − 4.44) = 16, row 10 (distance 9.5) gives lround(20 − 17.6) =
    // 2, and the middle rows give 0.
    const int inset = static_cast<int>(
        std::lround(radius - std::sqrt(std::max(0.0, radius * radius - from_centre * from_centre))));
    const cairo_rectangle_int_t strip{left + inset, top + row, width - 2 * inset, 1};
    // A strip narrowed to nothing by the inset is not added.
    if (strip.width > 0) cairo_region_union_rectangle(region, &strip);
  }
  const cairo_rectangle_int_t inside{0, 0, window_width, window_height};
  // Clips the region horizontally as well, since the rows were bounded only vertically.
  cairo_region_intersect_rectangle(region, &inside);
  return region;
}

void apply_shape(GtkWidget* window) {
  auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(window), kShapeKey));
  // Windows never passed to shape_to_painted_element carry no Shape and are left alone.
  if (!shape) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    // A composited screen can show transparency, so both shapes are removed and the whole window
    // counts.
    gtk_widget_shape_combine_region(window, nullptr);
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  // Until the page has said where it paints, nothing of the window is shown.
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  cairo_region_t* region = shape->box ? rounded_box_region(*shape->box, width, height) : cairo_region_create();
  gtk_widget_shape_combine_region(window, region);
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer window) {
  // An exception here ends the process with status 101 instead of unwinding into WebKit.
  platform::guarded([&] {
    auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(window), kShapeKey));
    const auto box = read_box(webkit_javascript_result_get_js_value(result));
    // A message that fails the checks keeps the last good box.
    if (!shape || !box) return;
    shape->box = box;
    apply_shape(GTK_WIDGET(window));
  });
}

void on_composited_changed(GdkScreen*, gpointer window) {
  platform::guarded([&] { apply_shape(GTK_WIDGET(window)); });
}

}  // namespace

void paint_start_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  // An unparsable colour leaves both the web view and the window unstyled.
  if (!gdk_rgba_parse(&colour, build::kStartPageBackground)) {
    g_warning("start page background %s is not a colour", build::kStartPageBackground);
    return;
  }
  webkit_web_view_set_background_color(view, &colour);
  const std::string rule = std::string("window { background-color: ") + build::kStartPageBackground + "; }";
  GtkCssProvider* css = gtk_css_provider_new();
  GError* error = nullptr;
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, &error)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    g_warning("window background: %s", error->message);
    g_error_free(error);
  }
  g_object_unref(css);
}

void shape_to_painted_element(GtkWidget* window, WebKitUserContentManager* content, const std::string& selector) {
  g_object_set_data_full(G_OBJECT(window), kShapeKey, new Shape, [](gpointer shape) { delete static_cast<Shape*>(shape); });
  // Injected into the top frame at document start, so every later load of the page reports its box
  // again.
  WebKitUserScript* script = webkit_user_script_new(shape_script(selector).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Both connections end with the window.
  g_signal_connect_object(content, (std::string("script-message-received::") + kShapeHandler).c_str(),
                          G_CALLBACK(on_shape_message), window, GConnectFlags(0));
  // A failed registration only warns; the signal connection made above stays in place.
  if (!webkit_user_content_manager_register_script_message_handler(content, kShapeHandler))
    g_warning("the %s message handler is taken", kShapeHandler);
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed), window,
                          GConnectFlags(0));
  // Run at once, so that on a non-composited screen the window starts with an empty shape until
  // the first report.
  apply_shape(window);
}

}  // namespace tavrin::gtk
