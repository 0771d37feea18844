#pragma once
// A top-level window of the shell and the one web view it holds.
//
// Threading: every member may be called from any thread. Calls made off the main thread are
// carried out on the main thread, in the order they were made; actions then return success at
// once (their later failure is dropped, as every caller does anyway), queries wait for the
// main thread's answer. Never call a query off the main thread while holding a lock the main
// thread may need.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"
#include "support/url.h"

namespace tavrin::platform {

struct Size {
  std::int64_t width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Position {
  std::int64_t x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A position in logical units (physical pixels divided by the scale factor).
struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// A monitor's rectangle in physical pixels, in the desktop's coordinates.
struct Monitor {
  Position position;
  Size size;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Window events as the shell delivers them, on the main thread. Moved carries the outer
// frame's new position, Resized the inner (content) size, both in physical pixels.
struct WindowEvent {
  struct Resized { Size size; };
  struct Moved { Position position; };
  // The handler cancels the close with prevent_close(); otherwise the window is destroyed.
  struct CloseRequested {
    std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
    void prevent_close() const { *prevented = true; }
  };
  struct Destroyed {};
  struct Focused { bool focused; };
  std::variant<Resized, Moved, CloseRequested, Destroyed, Focused> kind;
};

// One cookie to put in a web view's cookie store, as parsed from a Set-Cookie text
// (src/lib/cookie.h) for the host it is set for.
struct Cookie {
  std::string name;
  std::string value;
  std::string host;    // the host the cookie is set for (the request's host)
  std::string domain;  // Domain attribute without its leading "."; empty: host-only cookie
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::string same_site;                // "Strict", "Lax", "None", or empty when not given
  std::optional<std::int64_t> max_age;  // seconds; nullopt: a session cookie
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  // Current top-level address.
  virtual Result<std::string> url() = 0;
  virtual Result<void> navigate(const Url& url) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<void> eval(const std::string& script) = 0;
  // The page zoom: 1.0 is the page's own size.
  virtual Result<void> set_zoom(double factor) = 0;
  // Stores a cookie in the web view's cookie store. Unlike the other actions, a call made off
  // the main thread waits for the outcome, so the caller can act on a failure (the sign-in
  // thread loads its waiting page only once the cookie is in).
  virtual Result<void> set_cookie(const Cookie& cookie) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  // Asks the window to close; the close-requested event may still cancel it.
  virtual Result<void> close() = 0;

  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_visible() = 0;

  // The launcher badge of the application (nullopt removes it).
  virtual Result<void> set_badge_count(std::optional<std::int64_t> count) = 0;
  // Informational attention request: the window asks to be noticed until it is focused.
  virtual Result<void> request_user_attention() = 0;

  // Geometry in physical (device) pixels. The outer frame includes the title bar and borders
  // that the window manager draws; the inner area is the content (the web view).
  virtual Result<Position> outer_position() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  // The monitors of the window's display, in the order the system lists them.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;

  // Moves the outer frame's top-left corner.
  virtual Result<void> set_outer_position(Position physical) = 0;
  virtual Result<void> set_logical_position(LogicalPosition logical) = 0;
  virtual Result<void> set_inner_size(Size physical) = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> set_decorations(bool decorated) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;

  // Calls `done` on the main thread once the window system has acted on what was asked of the
  // window before it was first shown (its place, size and state), so that the moves and
  // resizes this caused have been delivered. Main thread only.
  virtual void when_settled(std::function<void()> done) = 0;

  // Installs the window's event handler (one per window; a later call replaces it).
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
  // A platform service's own listener, kept beside the program's handler; listeners run
  // before the handler, in the order they were added.
  virtual void add_event_listener(std::function<void(const WindowEvent&)> listener) = 0;
};

}  // namespace tavrin::platform
