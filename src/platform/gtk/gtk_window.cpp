#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/window_paint.h"
#include "platform/guard.h"
#include "platform/names.h"

namespace tavrin::gtk {
namespace {

const char kWindowDestroyed[] = "la fenêtre n'existe plus";

// The origin a web view keeps for its lifetime: that of the first address it was opened with.
std::string first_origin(const platform::WebviewUrl& url) {
  if (url.kind == platform::WebviewUrl::Kind::AppLocal) return std::string(platform::names::kAppOrigin);
  auto parsed = Url::parse(url.value);
  if (!parsed) return "null";
  if (parsed->scheme == "data") return "null";
  std::string origin = parsed->scheme + "://" + parsed->hostname();
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

std::string app_local_address(const std::string& path) {
  std::string address(platform::names::kAppOrigin);
  if (path.empty() || path.front() != '/') address += '/';
  return address + path;
}

int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

// The borders the window manager draws around the content, in physical pixels, as it
// publishes them (_NET_FRAME_EXTENTS: left, right, top, bottom). None without a window manager
// or before the frame exists.
struct FrameExtents {
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
};

FrameExtents frame_extents(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return {};
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  FrameExtents extents;
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format, &length, &data) &&
      data && format == 32) {
    // Format-32 items come as C longs on X11.
    if (length >= gint(4 * sizeof(long))) {
      const auto* v = reinterpret_cast<const long*>(data);
      extents = {v[0], v[1], v[2], v[3]};
    } else if (length >= 16) {
      const auto* v = reinterpret_cast<const std::int32_t*>(data);
      extents = {v[0], v[1], v[2], v[3]};
    }
  }
  g_free(data);
  return extents;
}

// GTK's own order runs the window's accelerators and mnemonics before the focused widget sees
// the key, so the menu bar's Ctrl chords never reached the page. Here the focused web view goes
// first; WebKit answers at once that it took the key, and when the page leaves it unhandled it
// sends the same event to the window again, now passed on by the web view: only then do the
// accelerators and mnemonics, and last the window's own key bindings, get it. Returning false
// would let GTK's handler offer the key to the web view once more, so this handler has the last
// word.
gboolean page_first_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  // WebKit's default handling scrolls on every arrow key, with Alt too, and reports it handled
  // even when nothing scrolls: Alt+Left and Alt+Right (back, forward) would never come back,
  // so for those the window's keys go first.
  const bool alt_arrow = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_MOD1_MASK &&
                         (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_Right);
  if (alt_arrow && gtk_window_activate_key(window, event)) return TRUE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  (void)gtk_bindings_activate_event(G_OBJECT(widget), event);
  return TRUE;
}

// With the default north-west gravity this is the top-left corner of the window manager's frame.
platform::Position outer_position_of(GtkWindow* window) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {std::int64_t(x) * scale, std::int64_t(y) * scale};
}

// The content's size, in the measure gtk_window_resize and gtk_window_set_default_size take:
// with client-side decorations (Wayland, GTK_CSD) the GDK window also holds the shadow and the
// title bar, and a size read there but set here grew the window at every start.
platform::Size inner_size_of(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {std::int64_t(width) * scale, std::int64_t(height) * scale};
}

// The part of the monitor at (x, y), or of the nearest one, that windows may take (without
// panels and docks), in logical units.
GdkRectangle work_area_at(GtkWindow* window, int x, int y) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A content size that, with the window manager's frame, fits the work area of the window's
// monitor: a recorded 32767×32767 gave a window in which the web process died at every load.
std::pair<int, int> fitting_size(GtkWindow* window, int width, int height, const FrameExtents& frame) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const GdkRectangle area = work_area_at(window, x, y);
  if (area.width <= 0 || area.height <= 0) return {width, height};
  return {std::max(1, std::min<int>(width, area.width - int(frame.left + frame.right))),
          std::max(1, std::min<int>(height, area.height - int(frame.top + frame.bottom)))};
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

}  // namespace

// Signal trampolines: each holds a weak reference, so a signal that outlives its window is a no-op.
struct WindowSignals {
  static GtkWindowImpl* self(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<GtkWindowImpl>*>(data);
    auto strong = weak->lock();
    return strong.get();  // the app's registry keeps the window alive while signals run
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return platform::guarded([&]() -> gboolean {
      auto* w = self(data);
      if (!w) return FALSE;
      platform::WindowEvent::CloseRequested request;
      w->deliver({request});
      return *request.prevented ? TRUE : FALSE;
    });
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    platform::guarded([&] {
      auto* w = self(data);
      if (!w) return;
      auto keep = w->shared_from_this();
      w->deliver({platform::WindowEvent::Destroyed{}});
      if (w->webview_) w->webview_->detach();
      w->window_ = nullptr;
      w->content_ = nullptr;
      w->app_.forget_window(w->spec_.label);
    });
  }

  static void on_active(GObject* object, GParamSpec*, gpointer data) {
    platform::guarded([&] {
      auto* w = self(data);
      if (!w) return;
      const bool active = gtk_window_is_active(GTK_WINDOW(object));
      if (active) gtk_window_set_urgency_hint(GTK_WINDOW(object), FALSE);
      w->deliver({platform::WindowEvent::Focused{active}});
    });
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    return platform::guarded([&]() -> gboolean {
      auto* w = self(data);
      if (!w) return FALSE;
      const platform::Position position = outer_position_of(GTK_WINDOW(widget));
      const platform::Size size = inner_size_of(GTK_WINDOW(widget));
      if (w->last_position_ != position) {
        w->last_position_ = position;
        w->deliver({platform::WindowEvent::Moved{position}});
      }
      if (w->last_size_ != size) {
        w->last_size_ = size;
        w->deliver({platform::WindowEvent::Resized{size}});
      }
      return FALSE;
    });
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    return platform::guarded([&]() -> gboolean {
      if (auto* w = self(data)) w->mapped();
      return FALSE;
    });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = self(data);
    if (!w || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // engine default
    if (!w->spec_.on_navigation) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = Url::parse(uri ? uri : "");
    if (url && w->spec_.on_navigation(*url)) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    return platform::guarded([&]() -> GtkWidget* {
      auto* w = self(data);
      if (!w || !w->spec_.on_new_window) return nullptr;
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      auto url = Url::parse(uri ? uri : "");
      if (!url) return nullptr;
      platform::WindowFeatures features;
      WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
      GdkRectangle geometry{};
      webkit_window_properties_get_geometry(props, &geometry);
      if (geometry.width > 0 && geometry.height > 0) features.size = platform::Size{geometry.width, geometry.height};
      if (geometry.x != 0 || geometry.y != 0) features.position = platform::Position{geometry.x, geometry.y};
      g_object_ref(view);
      features.engine_relation = std::shared_ptr<void>(view, [](void* v) { g_object_unref(v); });
      auto created = w->spec_.on_new_window(*url, features);
      auto* impl = dynamic_cast<GtkWindowImpl*>(created.get());
      return impl && impl->view() ? GTK_WIDGET(impl->view()) : nullptr;
    });
  }

  static void on_ready_to_show(WebKitWebView*, gpointer data) {
    platform::guarded([&] {
      auto* w = self(data);
      if (w && w->window_ && w->spec_.visible) {
        gtk_widget_show_all(w->window_);
        if (w->spec_.focused) gtk_window_present(GTK_WINDOW(w->window_));
      }
    });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    platform::guarded([&] {
      auto* w = self(data);
      if (w && event == WEBKIT_LOAD_FINISHED) trace_start_step("load-finished");
      if (!w || event != WEBKIT_LOAD_COMMITTED) return;
      trace_start_step("load-committed");
      const char* uri = webkit_web_view_get_uri(view);
      w->committed_origin_ = platform::document_origin(uri ? uri : "");
    });
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    platform::guarded([&] {
      auto* w = self(data);
      if (!w) return;
      w->committed_origin_ = "null";
      if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the program's own request
      w->web_process_ended();
    });
  }

  static void on_page_close(WebKitWebView*, gpointer data) {
    platform::guarded([&] {
      if (auto* w = self(data)) (void)w->close();
    });
  }

  static void release(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkWindowImpl>*>(data); }
};

GtkWindowImpl::GtkWindowImpl(GtkApp& app, platform::WindowSpec spec)
    : app_(app), spec_(std::move(spec)), webview_origin_(first_origin(spec_.url)) {}

GtkWindowImpl::~GtkWindowImpl() {
  if (window_) gtk_widget_destroy(window_);
}

Result<void> GtkWindowImpl::realise() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, spec_.title.c_str());
  const auto [default_width, default_height] = fitting_size(
      win, static_cast<int>(spec_.features.size ? spec_.features.size->width : spec_.inner_size.width),
      static_cast<int>(spec_.features.size ? spec_.features.size->height : spec_.inner_size.height), {});
  gtk_window_set_default_size(win, default_width, default_height);
  if (spec_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec_.min_inner_size->width);
    hints.min_height = static_cast<int>(spec_.min_inner_size->height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (auto pos = spec_.features.position ? spec_.features.position : spec_.position)
    gtk_window_move(win, static_cast<int>(pos->x), static_cast<int>(pos->y));
  gtk_window_set_resizable(win, spec_.resizable);
  gtk_window_set_decorated(win, spec_.decorations);
  gtk_window_set_keep_above(win, spec_.always_on_top);
  // A window that must not take the focus when shown asks the window manager not to give it
  // on mapping; it can still be focused by a click.
  gtk_window_set_focus_on_map(win, spec_.focused);
  gtk_window_set_skip_taskbar_hint(win, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec_.skip_taskbar);
  // A window kept out of the taskbar is an auxiliary one, which window managers list nowhere.
  if (spec_.skip_taskbar) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (app_.icon()) gtk_window_set_icon(win, app_.icon());
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = platform::bridge_script(app_.bridge_key());
  auto add_script = [content](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& script : app_.config().page_scripts) add_script(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& script : spec_.top_frame_init_scripts) add_script(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

  WebKitWebView* view = nullptr;
  if (spec_.features.engine_relation) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                        static_cast<WebKitWebView*>(spec_.features.engine_relation.get()),
                                        "user-content-manager", content, nullptr));
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                        "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    app_.gpu().apply(settings);
#ifdef TAVRIN_TEST_HOOKS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  }
  if (spec_.transparent) {
    // Without this the web view paints an opaque white page behind the document.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    if (!spec_.painted_element.empty()) shape_to_painted_element(window_, content, spec_.painted_element);
  } else if (spec_.label == "main") {
    paint_start_background(window_, view);
  }
  attach_message_handler(app_, content, view);
  g_object_unref(content);
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!spec_.resizable) {
    // GTK sizes a window that cannot be resized by what its content asks for, not by its
    // default size, and an empty web view asks for nothing: such a window came up 200 high.
    const platform::Size size = spec_.features.size ? *spec_.features.size : spec_.inner_size;
    gtk_widget_set_size_request(content_, static_cast<int>(size.width), static_cast<int>(size.height));
  }
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_box_pack_end(GTK_BOX(content_), GTK_WIDGET(view), TRUE, TRUE, 0);
  webview_ = std::make_unique<GtkWebView>(app_, spec_.label, view);
  webview_->owner = weak_from_this();

  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new std::weak_ptr<GtkWindowImpl>(weak_from_this()),
                          WindowSignals::release, GConnectFlags(0));
  };
  g_signal_connect(window_, "key-press-event", G_CALLBACK(page_first_key_press), nullptr);
  connect(window_, "delete-event", G_CALLBACK(WindowSignals::on_delete));
  connect(window_, "destroy", G_CALLBACK(WindowSignals::on_destroy));
  connect(window_, "notify::is-active", G_CALLBACK(WindowSignals::on_active));
  connect(window_, "configure-event", G_CALLBACK(WindowSignals::on_configure));
  connect(window_, "map-event", G_CALLBACK(WindowSignals::on_map));
  connect(view, "decide-policy", G_CALLBACK(WindowSignals::on_decide_policy));
  connect(view, "create", G_CALLBACK(WindowSignals::on_create));
  connect(view, "ready-to-show", G_CALLBACK(WindowSignals::on_ready_to_show));
  connect(view, "close", G_CALLBACK(WindowSignals::on_page_close));
  connect(view, "load-changed", G_CALLBACK(WindowSignals::on_load_changed));
  connect(view, "web-process-terminated", G_CALLBACK(WindowSignals::on_web_process_terminated));

  if (spec_.features.engine_relation) return {};  // the engine loads the requested page and asks to show it
  const std::string first = spec_.url.kind == platform::WebviewUrl::Kind::AppLocal ? app_local_address(spec_.url.value)
                                                                                 : spec_.url.value;
  webkit_web_view_load_uri(view, first.c_str());
  trace_start_step("first-load");
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(content_);
  return {};
}

void GtkWindowImpl::reveal() {
  // A pop-up opened by a page is shown when its engine asks (ready-to-show).
  if (!window_ || spec_.features.engine_relation || !spec_.visible) return;
  if (!gtk_widget_get_visible(window_)) gtk_widget_show_all(window_);
  if (spec_.focused && !gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowImpl::mapped() {
  if (!window_) return;
  GtkWindow* win = GTK_WINDOW(window_);
  const bool first = !map_seen_;
  map_seen_ = true;
  // The frame is known only now: a window whose frame does not fit its monitor's work area
  // (the default 1360×880 under a title bar on a 900-pixel screen) is made to fit, once; later
  // the user puts it where they like.
  const FrameExtents frame = frame_extents(win);
  if (first && !gtk_window_is_maximized(win) && !has_state(win, GDK_WINDOW_STATE_FULLSCREEN)) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    const auto [fit_width, fit_height] = fitting_size(win, width, height, frame);
    if (fit_width < width || fit_height < height) gtk_window_resize(win, fit_width, fit_height);
    const GdkRectangle area = work_area_at(win, x, y);
    const int outer_width = fit_width + int(frame.left + frame.right);
    const int outer_height = fit_height + int(frame.top + frame.bottom);
    const int fit_x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - outer_width));
    const int fit_y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - outer_height));
    if (area.width > 0 && (fit_x != x || fit_y != y)) gtk_window_move(win, fit_x, fit_y);
  }
  settle_later();
}

void GtkWindowImpl::settle_later() {
  if (settle_waiters_.empty()) return;
  // Low priority: what the window system sent before the map is handled first.
  auto* waiters = new std::vector<std::function<void()>>(std::move(settle_waiters_));
  settle_waiters_.clear();
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        for (auto& done : *static_cast<std::vector<std::function<void()>>*>(data)) platform::guarded(done);
        return G_SOURCE_REMOVE;
      },
      waiters, [](gpointer data) { delete static_cast<std::vector<std::function<void()>>*>(data); });
}

void GtkWindowImpl::when_settled(std::function<void()> done) {
  if (!window_) return;
  // Before the first map the window manager applies the window's place, size and state as it
  // takes the window in, and tells them before the map; later there is nothing of the kind
  // left to wait for.
  settle_waiters_.push_back(std::move(done));
  if (map_seen_) settle_later();
}

void GtkWindowImpl::web_process_ended() {
  // As browsers do, a page whose web process died comes back; a page that keeps killing its
  // process must not loop, so past a few ends in a short time the window stops reloading.
  constexpr std::size_t kMaxRecoveries = 3;
  constexpr auto kRecoveryWindow = std::chrono::seconds(30);
  const auto now = std::chrono::steady_clock::now();
  while (!web_process_ends_.empty() && now - web_process_ends_.front() > kRecoveryWindow) web_process_ends_.pop_front();
  web_process_ends_.push_back(now);
  const bool give_up = web_process_ends_.size() > kMaxRecoveries;
  if (spec_.label.starts_with("page-")) {
    (void)close();  // a pop-up's page cannot be brought back as it was opened
    return;
  }
  WebKitWebView* view = this->view();
  if (!view) return;
  if (spec_.label == "main") {
    // The start page, which opens the web application again; past the limit it shows its
    // offline state and waits for the user.
    const std::string start = app_local_address("index.html") + (give_up ? "#offline" : "");
    webkit_web_view_load_uri(view, start.c_str());
  } else if (!give_up) {
    webkit_web_view_reload(view);
  }
}

void GtkWindowImpl::deliver(const platform::WindowEvent& event) {
  std::function<void(const platform::WindowEvent&)> handler;
  std::vector<std::function<void(const platform::WindowEvent&)>> listeners;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
    listeners = listeners_;
  }
  for (auto& listener : listeners) listener(event);
  if (handler) handler(event);
}

void GtkWindowImpl::on_event(std::function<void(const platform::WindowEvent&)> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void GtkWindowImpl::add_event_listener(std::function<void(const platform::WindowEvent&)> listener) {
  std::lock_guard lock(handler_mutex_);
  listeners_.push_back(std::move(listener));
}

Result<void> GtkWindowImpl::on_main(std::function<Result<void>(GtkWindow*)> action) {
  if (app_.on_main_thread()) {
    if (!window_) return fail(kWindowDestroyed);
    return action(GTK_WINDOW(window_));
  }
  app_.run_on_main([self = shared_from_this(), action = std::move(action)] {
    if (self->window_) (void)action(GTK_WINDOW(self->window_));
  });
  return {};
}

template <class T>
Result<T> GtkWindowImpl::query(std::function<T(GtkWindow*)> question) {
  if (app_.on_main_thread()) {
    if (!window_) return fail(kWindowDestroyed);
    return question(GTK_WINDOW(window_));
  }
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto future = answer->get_future();
  app_.run_on_main([self = shared_from_this(), question = std::move(question), answer = std::move(answer)] {
    if (!self->window_) answer->set_value(fail(kWindowDestroyed));
    else answer->set_value(question(GTK_WINDOW(self->window_)));
  });
  return await_main(future);
}

Result<void> GtkWindowImpl::show() {
  return on_main([this](GtkWindow* w) -> Result<void> {
    hidden_at_.reset();
    hidden_size_.reset();
    gtk_widget_show_all(GTK_WIDGET(w));
    return {};
  });
}

Result<void> GtkWindowImpl::hide() {
  return on_main([this](GtkWindow* w) -> Result<void> {
    if (gtk_widget_get_mapped(GTK_WIDGET(w))) {
      hidden_at_ = outer_position_of(w);
      hidden_size_ = inner_size_of(w);
    }
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<void> GtkWindowImpl::unminimize() {
  return on_main([](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}

Result<void> GtkWindowImpl::set_focus() {
  return on_main([](GtkWindow* w) -> Result<void> {
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> GtkWindowImpl::close() {
  return on_main([](GtkWindow* w) -> Result<void> {
    gtk_window_close(w);
    return {};
  });
}

Result<bool> GtkWindowImpl::is_focused() {
  return query<bool>([](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
}

Result<bool> GtkWindowImpl::is_visible() {
  return query<bool>([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}

Result<void> GtkWindowImpl::set_badge_count(std::optional<std::int64_t> count) {
  return app_.desktop().badge.set_count(count);
}

Result<void> GtkWindowImpl::request_user_attention() {
  return on_main([](GtkWindow* w) -> Result<void> {
    gtk_window_set_urgency_hint(w, TRUE);
    return {};
  });
}

Result<platform::Position> GtkWindowImpl::outer_position() {
  return query<platform::Position>([this](GtkWindow* w) {
    // An unmapped window answers where its position policy would put it, not where it was.
    if (hidden_at_ && !gtk_widget_get_visible(GTK_WIDGET(w))) return *hidden_at_;
    return outer_position_of(w);
  });
}

Result<platform::Size> GtkWindowImpl::outer_size() {
  return query<platform::Size>([](GtkWindow* w) {
    const FrameExtents frame = frame_extents(w);
    const platform::Size inner = inner_size_of(w);
    return platform::Size{inner.width + frame.left + frame.right, inner.height + frame.top + frame.bottom};
  });
}

Result<platform::Size> GtkWindowImpl::inner_size() {
  return query<platform::Size>([this](GtkWindow* w) {
    if (hidden_size_ && !gtk_widget_get_visible(GTK_WIDGET(w))) return *hidden_size_;
    return inner_size_of(w);
  });
}

Result<double> GtkWindowImpl::scale_factor() {
  return query<double>([](GtkWindow* w) { return double(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}

Result<std::vector<platform::Monitor>> GtkWindowImpl::monitors() {
  return query<std::vector<platform::Monitor>>([](GtkWindow* w) {
    std::vector<platform::Monitor> all;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
      all.push_back({{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}});
    }
    return all;
  });
}

Result<bool> GtkWindowImpl::is_minimized() {
  return query<bool>([](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); });
}

Result<bool> GtkWindowImpl::is_maximized() {
  return query<bool>([](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; });
}

Result<bool> GtkWindowImpl::is_fullscreen() {
  return query<bool>([](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}

Result<bool> GtkWindowImpl::is_decorated() {
  return query<bool>([](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; });
}

Result<bool> GtkWindowImpl::is_resizable() {
  return query<bool>([](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
}

Result<void> GtkWindowImpl::set_outer_position(platform::Position physical) {
  return on_main([this, physical](GtkWindow* w) -> Result<void> {
    hidden_at_.reset();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, to_logical(physical.x, scale), to_logical(physical.y, scale));
    return {};
  });
}

Result<void> GtkWindowImpl::set_logical_position(platform::LogicalPosition logical) {
  return on_main([this, logical](GtkWindow* w) -> Result<void> {
    hidden_at_.reset();
    gtk_window_move(w, static_cast<int>(std::lround(logical.x)), static_cast<int>(std::lround(logical.y)));
    return {};
  });
}

Result<void> GtkWindowImpl::set_inner_size(platform::Size physical) {
  return on_main([this, physical](GtkWindow* w) -> Result<void> {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    const int width = to_logical(physical.width, scale), height = to_logical(physical.height, scale);
    if (width <= 0 || height <= 0) return fail("taille de fenêtre invalide");
    const auto [fit_width, fit_height] = fitting_size(w, width, height, frame_extents(w));
    hidden_size_.reset();
    gtk_window_resize(w, fit_width, fit_height);
    return {};
  });
}

Result<void> GtkWindowImpl::maximize() {
  return on_main([](GtkWindow* w) -> Result<void> {
    gtk_window_maximize(w);
    return {};
  });
}

Result<void> GtkWindowImpl::set_decorations(bool decorated) {
  return on_main([decorated](GtkWindow* w) -> Result<void> {
    gtk_window_set_decorated(w, decorated);
    return {};
  });
}

Result<void> GtkWindowImpl::set_fullscreen(bool fullscreen) {
  return on_main([fullscreen](GtkWindow* w) -> Result<void> {
    if (fullscreen) gtk_window_fullscreen(w);
    else gtk_window_unfullscreen(w);
    return {};
  });
}

// ---- web view ------------------------------------------------------------------------------

GtkWebView::GtkWebView(GtkApp& app, std::string label, WebKitWebView* view)
    : app_(app), label_(std::move(label)), view_(view) {}

void GtkWebView::later(std::function<void(WebKitWebView*)> job) {
  app_.run_on_main([owner = owner.lock(), this, job = std::move(job)] {
    if (owner && view_) job(view_);
  });
}

Result<std::string> GtkWebView::url() {
  if (!app_.on_main_thread()) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    app_.run_on_main([owner = owner.lock(), this, answer = std::move(answer)] {
      answer->set_value(owner ? url() : Result<std::string>(fail(kWindowDestroyed)));
    });
    return await_main(future);
  }
  if (!view_) return fail(kWindowDestroyed);
  const char* uri = webkit_web_view_get_uri(view_);
  return std::string(uri ? uri : "");
}

Result<void> GtkWebView::navigate(const Url& url) {
  if (!app_.on_main_thread()) {
    later([href = url.href()](WebKitWebView* v) { webkit_web_view_load_uri(v, href.c_str()); });
    return {};
  }
  if (!view_) return fail(kWindowDestroyed);
  webkit_web_view_load_uri(view_, url.href().c_str());
  return {};
}

Result<void> GtkWebView::reload() {
  if (!app_.on_main_thread()) {
    later([](WebKitWebView* v) { webkit_web_view_reload(v); });
    return {};
  }
  if (!view_) return fail(kWindowDestroyed);
  webkit_web_view_reload(view_);
  return {};
}

Result<void> GtkWebView::set_zoom(double factor) {
  if (!app_.on_main_thread()) {
    later([factor](WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
    return {};
  }
  if (!view_) return fail(kWindowDestroyed);
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<void> GtkWebView::eval(const std::string& script) {
  auto run = [script](WebKitWebView* v) {
    webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  if (!app_.on_main_thread()) {
    later(run);
    return {};
  }
  if (!view_) return fail(kWindowDestroyed);
  run(view_);
  return {};
}

}  // namespace tavrin::gtk

namespace tavrin::gtk {
namespace {

SoupSameSitePolicy same_site_policy(const std::string& text) {
  if (g_ascii_strcasecmp(text.c_str(), "Strict") == 0) return SOUP_SAME_SITE_POLICY_STRICT;
  if (g_ascii_strcasecmp(text.c_str(), "Lax") == 0) return SOUP_SAME_SITE_POLICY_LAX;
  return SOUP_SAME_SITE_POLICY_NONE;
}

void add_cookie(WebKitWebView* view, const platform::Cookie& cookie, std::function<void(Result<void>)> done) {
  // libsoup marks a host-only cookie by a domain without a leading ".".
  const std::string domain = cookie.domain.empty() ? cookie.host : "." + cookie.domain;
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(), cookie.path.c_str(),
                                     cookie.max_age ? int(*cookie.max_age) : -1);
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.http_only);
  if (!cookie.same_site.empty()) soup_cookie_set_same_site_policy(soup, same_site_policy(cookie.same_site));
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
  auto* boxed = new std::function<void(Result<void>)>(std::move(done));
  webkit_cookie_manager_add_cookie(
      manager, soup, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<void>)>> done(static_cast<std::function<void(Result<void>)>*>(data));
        platform::guarded([&] {
        GError* error = nullptr;
        if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
          (*done)({});
        } else {
          std::string message = error ? error->message : "the cookie was not stored";
          if (error) g_error_free(error);
          (*done)(fail(message));
        }
        });
      },
      boxed);
  soup_cookie_free(soup);
}

}  // namespace

Result<void> GtkWebView::set_cookie(const platform::Cookie& cookie) {
  if (app_.on_main_thread()) {
    // Nobody on the main thread can wait for the store; the outcome is dropped.
    if (!view_) return fail(kWindowDestroyed);
    add_cookie(view_, cookie, [](Result<void>) {});
    return {};
  }
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto future = answer->get_future();
  app_.run_on_main([owner = owner.lock(), this, cookie, answer = std::move(answer)] {
    if (!owner || !view_) return answer->set_value(fail(kWindowDestroyed));
    add_cookie(view_, cookie, [answer](Result<void> outcome) { answer->set_value(std::move(outcome)); });
  });
  return await_main(future);
}

}  // namespace tavrin::gtk
