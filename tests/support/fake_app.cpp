/*
 * Records what code under test asks of windows, web views, notifiers, openers and file managers,
 * and fails on purpose where a test sets an error text or names an operation in `failing`. FakeApp
 * keeps the windows by label, and a job sent to the main thread from another thread waits in a
 * queue until the test drains it with run_pending_main_jobs. FakeWindow's close and settle send
 * events through deliver, which reaches every listener before the handler.
 */
#include "support/fake_app.h"

#include <cstdio>
#include <thread>

namespace tavrin::testing {

Result<std::string> FakeWebView::url() { return current_url; }

// A failure is answered before anything is recorded, so a failed navigation leaves `navigations`
// and `current_url` unchanged.
Result<void> FakeWebView::navigate(const Url& url) {
  std::lock_guard lock(record_mutex_);
  if (fail_navigate) return fail(*fail_navigate);
  navigations.push_back(url.href());
  current_url = url.href();
  return {};
}

Result<void> FakeWebView::reload() {
  ++reloads;
  return {};
}

Result<void> FakeWebView::eval(const std::string& script) {
  std::lock_guard lock(record_mutex_);
  scripts.push_back(script);
  return {};
}

Result<void> FakeWebView::set_zoom(double factor) {
  zooms.push_back(factor);
  return {};
}

Result<void> FakeWebView::set_cookie(const platform::Cookie& cookie) {
  std::lock_guard lock(record_mutex_);
  if (fail_set_cookie) return fail(*fail_set_cookie);
  cookies.push_back(cookie);
  return {};
}

// Starts from the spec's state, so tests see the window as it was created; `position` keeps its
// default when the spec gives none.
FakeWindow::FakeWindow(platform::WindowSpec s) : spec(std::move(s)), view(spec.label) {
  visible = spec.visible;
  focused = spec.focused;
  size = spec.inner_size;
  decorated = spec.decorations;
  resizable = spec.resizable;
  if (spec.position) position = *spec.position;
}

Result<void> FakeWindow::show() {
  actions.push_back("show");
  visible = true;
  return {};
}
Result<void> FakeWindow::hide() {
  actions.push_back("hide");
  visible = false;
  return {};
}
Result<void> FakeWindow::unminimize() {
  actions.push_back("unminimize");
  minimized = false;
  return {};
}
Result<void> FakeWindow::set_focus() {
  actions.push_back("focus");
  focused = true;
  return {};
}
// A set failure returns before anything is recorded. Otherwise the close request goes out first,
// and only when no listener or handler has set its prevented flag is the window marked closed and
// Destroyed delivered.
Result<void> FakeWindow::close() {
  if (fail_close) return fail(*fail_close);
  actions.push_back("close");
  platform::WindowEvent::CloseRequested request;
  deliver({request});
  if (!*request.prevented) {
    closed = true;
    deliver({platform::WindowEvent::Destroyed{}});
  }
  return {};
}
Result<bool> FakeWindow::is_focused() {
  if (fail_focus_query) return fail(*fail_focus_query);
  return focused;
}
Result<void> FakeWindow::set_badge_count(std::optional<std::int64_t> count) {
  if (fail_badge) return fail(*fail_badge);
  actions.push_back(count ? "badge:" + std::to_string(*count) : "badge:none");
  return {};
}
Result<void> FakeWindow::request_user_attention() {
  actions.push_back("attention");  // recorded even when it fails: the request was made
  if (fail_attention) return fail(*fail_attention);
  return {};
}
void FakeWindow::on_event(std::function<void(const platform::WindowEvent&)> h) { handler = std::move(h); }
void FakeWindow::add_event_listener(std::function<void(const platform::WindowEvent&)> l) {
  listeners.push_back(std::move(l));
}
void FakeWindow::when_settled(std::function<void()> done) {
  if (!answers_later) return done();
  settle_waiters.push_back(std::move(done));
}
// Drains `later` one event at a time, so an event that a listener appends during delivery is
// delivered too, before the waiters run. The waiters are moved out first, so a waiter that calls
// when_settled again queues for the next settle, not this one.
void FakeWindow::settle() {
  while (!later.empty()) {
    auto event = std::move(later.front());
    later.pop_front();
    deliver(event);
  }
  auto waiters = std::move(settle_waiters);
  settle_waiters.clear();
  for (auto& done : waiters) done();
}
void FakeWindow::deliver(const platform::WindowEvent& event) {
  for (auto& listener : listeners) listener(event);
  if (handler) handler(event);
}

namespace {
// Returns `value` unless the operation's name is in `failing`; then it fails with the name plus "
// failed", e.g. "outer_size failed".
template <class T>
Result<T> answer(const std::set<std::string>& failing, const char* name, T value) {
  if (failing.contains(name)) return fail(std::string(name) + " failed");
  return value;
}
}  // namespace

Result<bool> FakeWindow::is_visible() { return answer(failing, "is_visible", visible); }
Result<platform::Position> FakeWindow::outer_position() { return answer(failing, "outer_position", position); }
Result<platform::Size> FakeWindow::outer_size() {
  // With a size of 800x600 and a frame of 10x40, the answer is 810x640.
  return answer(failing, "outer_size", platform::Size{size.width + frame.width, size.height + frame.height});
}
Result<platform::Size> FakeWindow::inner_size() { return answer(failing, "inner_size", size); }
Result<double> FakeWindow::scale_factor() { return answer(failing, "scale_factor", scale); }
Result<std::vector<platform::Monitor>> FakeWindow::monitors() { return answer(failing, "monitors", monitor_list); }
Result<bool> FakeWindow::is_minimized() { return answer(failing, "is_minimized", minimized); }
Result<bool> FakeWindow::is_maximized() { return answer(failing, "is_maximized", maximized); }
Result<bool> FakeWindow::is_fullscreen() { return answer(failing, "is_fullscreen", fullscreen); }
Result<bool> FakeWindow::is_decorated() { return answer(failing, "is_decorated", decorated); }
Result<bool> FakeWindow::is_resizable() { return answer(failing, "is_resizable", resizable); }

// A failing setter records nothing and changes no state; on_action sees the action only after it
// is recorded, as actions.back().
Result<void> FakeWindow::set_outer_position(platform::Position p) {
  if (failing.contains("set_outer_position")) return fail("set_outer_position failed");
  actions.push_back("move:" + std::to_string(p.x) + "," + std::to_string(p.y));
  position = p;
  if (on_action) on_action(actions.back());
  return {};
}
Result<void> FakeWindow::set_logical_position(platform::LogicalPosition p) {
  if (failing.contains("set_logical_position")) return fail("set_logical_position failed");
  char text[64];
  // %g drops trailing zeros, so (100.5, 50) is recorded as "move-logical:100.5,50".
  std::snprintf(text, sizeof text, "move-logical:%g,%g", p.x, p.y);
  actions.push_back(text);
  // Converts to physical pixels with the window's scale, truncating: (100.5, 50) at scale 1.5
  // becomes (150, 75).
  position = {std::int64_t(p.x * scale), std::int64_t(p.y * scale)};
  return {};
}
Result<void> FakeWindow::set_inner_size(platform::Size s) {
  if (failing.contains("set_inner_size")) return fail("set_inner_size failed");
  actions.push_back("resize:" + std::to_string(s.width) + "," + std::to_string(s.height));
  size = s;
  if (on_action) on_action(actions.back());
  return {};
}
Result<void> FakeWindow::maximize() {
  if (failing.contains("maximize")) return fail("maximize failed");
  actions.push_back("maximize");
  maximized = true;
  if (on_action) on_action(actions.back());
  return {};
}
Result<void> FakeWindow::set_decorations(bool d) {
  if (failing.contains("set_decorations")) return fail("set_decorations failed");
  actions.push_back(d ? "decorations:1" : "decorations:0");
  decorated = d;
  if (on_action) on_action(actions.back());
  return {};
}
Result<void> FakeWindow::set_fullscreen(bool f) {
  if (failing.contains("set_fullscreen")) return fail("set_fullscreen failed");
  actions.push_back(f ? "fullscreen:1" : "fullscreen:0");
  fullscreen = f;
  if (on_action) on_action(actions.back());
  return {};
}

void RecordingNotifier::show(const platform::Notification& n, Done done) {
  // A refused notification is not recorded as shown; a held one is, as the desktop has it.
  if (fail && !hold) return done(tavrin::fail(*fail));
  shown.push_back(n);
  // With `hold` set, `fail` is not consulted: the outcome comes from reply(), which may pass a
  // failure.
  if (hold) return held.push_back(std::move(done));
  done({});
}

// Completes held notifications oldest first and does nothing when none is held. The callback is
// taken off the queue before it runs, so it may call show() again.
void RecordingNotifier::reply(Result<void> outcome) {
  if (held.empty()) return;
  Done done = std::move(held.front());
  held.pop_front();
  done(std::move(outcome));
}

Result<void> RecordingOpener::open_url(const std::string& url) {
  if (fail) return tavrin::fail(*fail);
  opened.push_back(url);
  return {};
}

Result<void> RecordingFileManager::show_items(const std::vector<std::string>& uris) {
  if (fail) return tavrin::fail(*fail);
  shown.push_back(uris);
  return {};
}

Result<void> RecordingSettingsLauncher::open_notification_settings() {
  if (fail) return tavrin::fail(*fail);
  ++opened;
  return {};
}

// The thread that builds the FakeApp becomes its main thread, normally the test's own.
FakeApp::FakeApp() : runtime_(std::make_unique<platform::Runtime>(2, 1)), main_thread_(std::this_thread::get_id()) {}

// Destroys the runtime before every other member, including the window map, the job queue and the
// mutex, which by declaration order would otherwise go first.
FakeApp::~FakeApp() { runtime_.reset(); }

std::shared_ptr<platform::Window> FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<platform::Window>> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<platform::Window>> all;
  for (auto& [label, w] : windows_) all.push_back(w);
  return all;
}

// A set failure text refuses before any window is built. A window whose label is taken replaces
// the stored one, while `created_labels` keeps every label in creation order, duplicates included.
Result<std::shared_ptr<platform::Window>> FakeApp::create_window(platform::WindowSpec spec) {
  if (fail_create_window) return fail(*fail_create_window);
  auto w = std::make_shared<FakeWindow>(std::move(spec));
  std::lock_guard lock(mutex_);
  created_labels.push_back(w->label());
  windows_[w->label()] = w;
  return w;
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeApp::run_on_main(std::function<void()> job) {
  if (on_main_thread()) {
    job();
    return;
  }
  std::lock_guard lock(mutex_);
  main_jobs_.push_back(std::move(job));
}

// Takes one job at a time and runs it outside the lock, so a job may queue more jobs, and this
// same call runs those before returning.
int FakeApp::run_pending_main_jobs() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (main_jobs_.empty()) return ran;
      job = std::move(main_jobs_.front());
      main_jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

// The raw pointer outlives remove_window only while something else still holds the window's
// shared_ptr.
FakeWindow* FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// An unknown label is ignored; `created_labels` keeps the removed label.
void FakeApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

}  // namespace tavrin::testing
