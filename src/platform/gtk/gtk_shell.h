#pragma once
// The Linux shell: GTK 3 main loop, WebKitGTK 4.1 web views, D-Bus desktop services.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/relaunch.h"
#include "platform/rendering.h"
#include "platform/shell.h"
#include "platform/gtk/controls.h"
#include "platform/gtk/desktop_services.h"
#include "platform/gtk/gobject_ptr.h"

namespace tavrin::gtk {

class GtkApp;
class GtkWindowImpl;

class GtkWebView final : public platform::WebView {
 public:
  GtkWebView(GtkApp& app, std::string label, WebKitWebView* view);
  const std::string& label() const override { return label_; }
  Result<std::string> url() override;
  Result<void> navigate(const Url& url) override;
  Result<void> reload() override;
  Result<void> eval(const std::string& script) override;
  Result<void> set_zoom(double factor) override;
  Result<void> set_cookie(const platform::Cookie& cookie) override;

  WebKitWebView* view() const { return view_; }
  void detach() { view_ = nullptr; }
  // Work queued for the main thread keeps the window (and so this view) alive.
  std::weak_ptr<GtkWindowImpl> owner;

 private:
  void later(std::function<void(WebKitWebView*)> job);
  GtkApp& app_;
  std::string label_;
  WebKitWebView* view_;  // owned by the GTK window's widget tree
};

class GtkWindowImpl final : public platform::Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp& app, platform::WindowSpec spec);
  ~GtkWindowImpl() override;

  // Creates the widgets and the web view, not yet shown; on the main thread.
  Result<void> realise();
  // Shows a window made visible once the services have applied what they keep of it (its
  // recorded place and size land before the window manager first sees it).
  void reveal();

  const std::string& label() const override { return spec_.label; }
  platform::WebView& webview() override { return *webview_; }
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

  const platform::WindowSpec& spec() const { return spec_; }
  // The origin of the first address the web view was opened with ("null" for data: URLs).
  const std::string& webview_origin() const { return webview_origin_; }
  // The origin of the document now shown (tracked when a load commits, so a navigation that
  // has only started does not change it); "null" before the first. Main thread only.
  const std::string& committed_origin() const { return committed_origin_; }
  WebKitWebView* view() const { return webview_ ? webview_->view() : nullptr; }
  GtkWidget* widget() const { return window_; }
  // The window's content: a menu bar may go above the web view.
  GtkBox* content() const { return content_ ? GTK_BOX(content_) : nullptr; }

 private:
  friend struct WindowSignals;
  void deliver(const platform::WindowEvent& event);
  // Runs `action` on the main thread: at once when already there, else queued.
  Result<void> on_main(std::function<Result<void>(GtkWindow*)> action);
  // Answers on the main thread; a caller elsewhere waits for the answer.
  template <class T>
  Result<T> query(std::function<T(GtkWindow*)> question);

  GtkApp& app_;
  platform::WindowSpec spec_;
  std::string webview_origin_;
  std::string committed_origin_ = "null";
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;  // owned by window_
  std::unique_ptr<GtkWebView> webview_;
  std::mutex handler_mutex_;
  std::function<void(const platform::WindowEvent&)> handler_;
  std::vector<std::function<void(const platform::WindowEvent&)>> listeners_;
  std::optional<platform::Position> last_position_;
  std::optional<platform::Size> last_size_;
  // Where the outer frame was and the content's size when the window was hidden (main thread only).
  std::optional<platform::Position> hidden_at_;
  std::optional<platform::Size> hidden_size_;
  // The first map reached the window (main thread only).
  void mapped();
  void settle_later();
  bool map_seen_ = false;
  std::vector<std::function<void()>> settle_waiters_;
  // When the web process ended on its own, most recent last (main thread only).
  void web_process_ended();
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
};

// The web views' compositing choice: TAVRIN_GPU, else the machine's GL. Constructed early, it
// asks the GL on a thread of its own where there is a GPU to ask; the first web view waits for
// the answer (gpu.cpp).
class GpuProbe {
 public:
  GpuProbe();
  ~GpuProbe();
  GpuProbe(const GpuProbe&) = delete;
  GpuProbe& operator=(const GpuProbe&) = delete;
  // Sets the hardware-acceleration policy of a new web view's settings; main thread.
  void apply(WebKitSettings* settings);

 private:
  platform::GpuSetting setting_ = platform::GpuSetting::Auto;
  std::future<std::optional<std::string>> renderer_;
  std::optional<platform::Compositing> choice_;
};

class GtkAdminPrompt : public platform::AdminPrompt {
 public:
  // At exit, on the main thread once the loop has ended: a prompt still open is ended, its
  // process with it, and its caller answered with an error.
  virtual void end() = 0;
};

class GtkApp final : public platform::App {
 public:
  GtkApp(platform::ShellContext context, platform::ShellConfig config);
  ~GtkApp() override;

  Result<void> set_up_services();  // in registration order, before the display is opened
  Result<void> start();            // web context, schemes, bridge
  Result<int> run_loop();

  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSpec spec) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void run_on_main(std::function<void()> job) override;
  platform::Runtime& runtime() override { return runtime_; }
  void exit(int status) override;
  void restart() override;
  // True from the moment an exit or a restart is asked for, on any thread.
  bool ending() const { return ending_.load(); }
  platform::AdminPrompt& admin_prompt() override { return *admin_prompt_; }
  platform::Notifier& notifier() override { return services_.notifier; }
  platform::UrlOpener& opener() override { return services_.opener; }
  platform::SettingsLauncher& settings_launcher() override { return services_.settings; }
  platform::FileManager& file_manager() override { return services_.files; }
  platform::Menus& menus() override { return menus_; }
  platform::Tray& tray() override { return tray_; }
  platform::GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  GtkMenus& gtk_menus() { return menus_; }
  std::shared_ptr<const platform::CommandAuthority> authority() override { return shell_.authority; }
  std::optional<std::string> downloads_dir() override;

  WebKitWebContext* web_context() const { return context_.get(); }
  const platform::ShellContext& shell_context() const { return shell_; }
  platform::ShellConfig& config() { return config_; }
  platform::Bridge& bridge() { return *bridge_; }
  const std::string& bridge_key() const { return bridge_key_; }
  DesktopServices& desktop() { return services_; }
  GdkPixbuf* icon() const { return icon_.get(); }
  GpuProbe& gpu() { return *gpu_; }

  std::shared_ptr<GtkWindowImpl> window_for_view(WebKitWebView* view);
  void forget_window(const std::string& label);
  void window_created(const std::shared_ptr<GtkWindowImpl>& window);

 private:
  platform::ShellContext shell_;
  platform::ShellConfig config_;
  std::thread::id main_thread_;
  platform::Runtime runtime_;
  DesktopServices services_;
  GtkMenus menus_{*this};
  SniTray tray_{*this};
  KeybinderShortcuts shortcuts_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GdkPixbuf> icon_;
  std::string bridge_key_;
  std::unique_ptr<platform::Bridge> bridge_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  int exit_status_ = 0;
  std::optional<std::string> setup_error_;
  // Read at start: an update replaces the files before the restart needs them.
  Result<platform::Launch> launch_;
  std::unique_ptr<GpuProbe> gpu_;
  std::unique_ptr<GtkAdminPrompt> admin_prompt_;
  bool restart_requested_ = false;
  std::atomic<bool> ending_{false};

  // Jobs for the main thread wait here until the setup step has run, then run from the loop in
  // the order they came; once the loop has ended they are dropped.
  enum class JobState { Waiting, Running, Ended };
  void open_job_queue();
  void close_job_queue();
  static gboolean drain_jobs(gpointer data);
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  JobState job_state_ = JobState::Waiting;
  bool drain_queued_ = false;
};

// The administrator prompt through polkit's pkexec, running the swap step that lies beside the
// executable (admin_prompt.cpp).
std::unique_ptr<GtkAdminPrompt> make_admin_prompt(GtkApp& app, const std::string& executable);

// The outcome of work carried to the main thread; an error when the application ended before
// the work could run.
template <class T>
Result<T> await_main(std::future<Result<T>>& future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("l'application se termine");
  }
}

class GtkPlatform final : public platform::Platform {
 public:
  explicit GtkPlatform(std::string app_identifier);
  void set_user_default(const std::string& key, bool value) override;
  std::shared_ptr<void> begin_activity(std::uint64_t options, const std::string& reason) override;
  Result<void> build(platform::ShellContext context, platform::ShellConfig config) override;
  Result<int> run() override;

 private:
  std::string app_identifier_;
  std::future<void> defaults_written_;  // waited for when the platform ends
  std::unique_ptr<GtkApp> app_;
};

// Registers the app-local and IPC schemes on the web context (schemes.cpp).
void register_schemes(GtkApp& app, WebKitWebContext* context);
// Attaches the bridge's message-handler fallback to a web view's content manager (schemes.cpp).
void attach_message_handler(GtkApp& app, WebKitUserContentManager* manager, WebKitWebView* view);

#ifdef TAVRIN_TEST_HOOKS
// Appends "<monotonic microseconds> <step>" to the file named by TAVRIN_TEST_START_TRACE, so
// the start-up benchmark can tell where the time between exec and the first request goes.
void trace_start_step(const char* step);
#else
inline void trace_start_step(const char*) {}
#endif

#ifdef TAVRIN_TEST_HOOKS
// The test-only control socket (test_hooks.cpp).
void start_test_hooks(GtkApp& app);
// Records the deep-link events, from before the services are set up.
void watch_test_events(GtkApp& app);
// Lets a test act while the shell is being built.
void hold_build_for_tests();
#endif

}  // namespace tavrin::gtk
