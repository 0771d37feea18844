#pragma once
// An in-memory shell for unit tests: windows, web views and services record what the program
// asks of them, and failures can be switched on per operation.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app.h"
#include "support/fake_controls.h"

namespace tavrin::testing {

class FakeWebView : public platform::WebView {
 public:
  explicit FakeWebView(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<std::string> url() override;
  Result<void> navigate(const Url& url) override;
  Result<void> reload() override;
  Result<void> eval(const std::string& script) override;
  Result<void> set_zoom(double factor) override;
  Result<void> set_cookie(const platform::Cookie& cookie) override;

  std::vector<std::string> navigations;  // hrefs, in order
  std::vector<std::string> scripts;
  int reloads = 0;
  std::vector<double> zooms;  // every zoom factor set, in order
  std::string current_url;
  std::optional<std::string> fail_navigate;  // error text to answer instead
  std::vector<platform::Cookie> cookies;      // cookies stored, in order
  std::optional<std::string> fail_set_cookie;  // error text to answer instead

 private:
  // The sign-in thread records from outside the test's thread.
  std::mutex record_mutex_;
  std::string label_;
};

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowSpec spec);
  const std::string& label() const override { return spec.label; }
  platform::WebView& webview() override { return view; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<bool> is_focused() override;
  Result<bool> is_visible() override;
  Result<void> set_badge_count(std::optional<std::int64_t> count) override;
  Result<void> request_user_attention() override;
  Result<platform::Position> outer_position() override;
  Result<platform::Size> outer_size() override;
  Result<platform::Size> inner_size() override;
  Result<double> scale_factor() override;
  Result<std::vector<platform::Monitor>> monitors() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_decorated() override;
  Result<bool> is_resizable() override;
  Result<void> set_outer_position(platform::Position physical) override;
  Result<void> set_logical_position(platform::LogicalPosition logical) override;
  Result<void> set_inner_size(platform::Size physical) override;
  Result<void> maximize() override;
  Result<void> set_decorations(bool decorated) override;
  Result<void> set_fullscreen(bool fullscreen) override;
  void on_event(std::function<void(const platform::WindowEvent&)> handler) override;
  void add_event_listener(std::function<void(const platform::WindowEvent&)> listener) override;
  void when_settled(std::function<void()> done) override;

  // Delivers an event to the services' listeners, then to the installed handler, as the shell would.
  void deliver(const platform::WindowEvent& event);

  platform::WindowSpec spec;
  FakeWebView view;
  // Every action in order: "show", "hide", "unminimize", "focus", "close", "attention", "badge:N"/"badge:none".
  std::vector<std::string> actions;
  bool visible = true;
  bool minimized = false;
  bool focused = true;
  bool closed = false;
  std::optional<std::string> fail_focus_query;
  std::optional<std::string> fail_badge;
  std::optional<std::string> fail_attention;  // the request is recorded, then fails
  std::optional<std::string> fail_close;
  std::function<void(const platform::WindowEvent&)> handler;
  std::vector<std::function<void(const platform::WindowEvent&)>> listeners;

  // Geometry, physical pixels. The outer size is the inner size plus `frame` (title bar and
  // borders). Setters record "move:X,Y", "move-logical:X,Y", "resize:W,H", "maximize",
  // "decorations:0|1", "fullscreen:0|1" in `actions` and change the state below.
  platform::Position position;
  platform::Size size;
  platform::Size frame;
  double scale = 1.0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  std::vector<platform::Monitor> monitor_list{{{0, 0}, {1920, 1080}}};
  // Called after each geometry setter has recorded its action (a test may deliver the events
  // the window system would send).
  std::function<void(const std::string& action)> on_action;
  // The window system's answers. By default the window settles at once (when_settled calls
  // back before returning). With `answers_later`, as X11 does, events put in `later` (by
  // `on_action`, say) and the settle callbacks wait for settle(), which delivers the events in
  // order, then settles.
  bool answers_later = false;
  std::deque<platform::WindowEvent> later;
  std::vector<std::function<void()>> settle_waiters;
  void settle();
  // Names of geometry and visibility queries and setters that fail ("outer_position",
  // "is_minimized", "is_visible", "set_outer_position" …).
  std::set<std::string> failing;
};

class RecordingNotifier : public platform::Notifier {
 public:
  void show(const platform::Notification& n, Done done) override;
  // Completes the oldest held notification as the desktop's reply would.
  void reply(Result<void> outcome = {});
  std::vector<platform::Notification> shown;
  std::optional<std::string> fail;
  bool hold = false;  // keep `done` until reply() instead of calling it at once
  std::deque<Done> held;
};

class RecordingOpener : public platform::UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override;
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

class RecordingFileManager : public platform::FileManager {
 public:
  Result<void> show_items(const std::vector<std::string>& uris) override;
  std::vector<std::vector<std::string>> shown;  // one entry per call
  std::optional<std::string> fail;
};

class RecordingSettingsLauncher : public platform::SettingsLauncher {
 public:
  Result<void> open_notification_settings() override;
  int opened = 0;
  std::optional<std::string> fail;
};

// Answers every prompt with `answer` (a failure by default: no prompt on a test machine).
class ScriptedAdminPrompt : public platform::AdminPrompt {
 public:
  void run_swap_step(std::vector<std::string> paths, std::function<void(Result<void>)> done) override {
    asked.push_back(std::move(paths));
    done(answer);
  }
  Result<void> answer = Failure("prompt dismissed");
  std::vector<std::vector<std::string>> asked;
};

// Single-threaded by design: run_on_main runs the job at once when called on the test's
// thread, and queues it (see run_pending_main_jobs) when called from another thread.
class FakeApp : public platform::App {
 public:
  FakeApp();
  ~FakeApp() override;

  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSpec spec) override;
  bool on_main_thread() const override;
  void run_on_main(std::function<void()> job) override;
  platform::Runtime& runtime() override { return *runtime_; }
  void exit(int status) override { exit_status = status; }
  void restart() override { restarted = true; }
  platform::AdminPrompt& admin_prompt() override { return admin_prompt_; }
  platform::Notifier& notifier() override { return notifier_; }
  platform::UrlOpener& opener() override { return opener_; }
  platform::SettingsLauncher& settings_launcher() override { return settings_; }
  platform::FileManager& file_manager() override { return file_manager_; }
  platform::Menus& menus() override { return menus_; }
  platform::Tray& tray() override { return tray_; }
  platform::GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  std::optional<std::string> downloads_dir() override { return downloads; }
  std::shared_ptr<const platform::CommandAuthority> authority() override { return authority_; }

  // Runs the jobs queued from other threads, in order. Returns how many ran.
  int run_pending_main_jobs();
  FakeWindow* fake_window(std::string_view label);
  void remove_window(std::string_view label);

  RecordingNotifier notifier_;
  RecordingOpener opener_;
  RecordingSettingsLauncher settings_;
  RecordingFileManager file_manager_;
  FakeMenus menus_;
  FakeTray tray_;
  FakeGlobalShortcuts shortcuts_;
  std::optional<std::string> downloads;
  std::shared_ptr<const platform::CommandAuthority> authority_;
  ScriptedAdminPrompt admin_prompt_;
  std::optional<int> exit_status;
  std::atomic<bool> restarted{false};
  std::optional<std::string> fail_create_window;  // error text for create_window
  std::vector<std::string> created_labels;

 private:
  std::unique_ptr<platform::Runtime> runtime_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> main_jobs_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

}  // namespace tavrin::testing
