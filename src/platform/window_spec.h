#pragma once
// What it takes to build a window: its settings and the web view policy handlers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"
#include "support/url.h"

namespace tavrin::platform {

// The first address of a web view: an asset of the app-local scheme, or an outside URL.
struct WebviewUrl {
  enum class Kind { AppLocal, External } kind = Kind::AppLocal;
  std::string value;  // asset path such as "index.html", or an absolute URL
  static WebviewUrl app(std::string path) { return {Kind::AppLocal, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// What the engine hands over with a new-window request: the requested geometry and the
// related web view the new page must be tied to (opaque to the program).
struct WindowFeatures {
  std::optional<Size> size;
  std::optional<Position> position;
  std::shared_ptr<void> engine_relation;
};

struct DownloadEvent {
  struct Requested {
    std::string url;
    std::string destination;  // proposed by the engine; the handler may replace it
  };
  struct Finished {
    std::string url;
    std::optional<std::string> path;
    bool success = false;
  };
  std::variant<Requested, Finished> kind;
};

class Window;

struct WindowSpec {
  std::string label;
  WebviewUrl url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Position> position;
  bool center = false;
  bool accept_first_mouse = false;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  // For a transparent window: the CSS selector of the one element its page paints, a box with
  // rounded corners. Where the screen has no compositing manager the transparent rest would
  // show black, so there the window is cut to that box.
  std::string painted_element;
  WindowFeatures features;

  // Scripts run at document start in the top-level frame, before the page's own scripts.
  std::vector<std::string> top_frame_init_scripts;
  // Every navigation of the web view (top level and frames): true lets it proceed.
  std::function<bool(const Url&)> on_navigation;
  // A page asks for a new window; returning nullptr refuses.
  std::function<std::shared_ptr<Window>(const Url&, const WindowFeatures&)> on_new_window;
  // Download requested (may rewrite the destination) or finished; false cancels.
  std::function<bool(DownloadEvent&)> on_download;
};

}  // namespace tavrin::platform
