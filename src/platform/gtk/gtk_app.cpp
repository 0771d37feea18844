#include <glib-unix.h>
#include <glib/gstdio.h>

#include <csignal>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>

#include "platform/gtk/gtk_shell.h"
#include "platform/guard.h"
#include "platform/names.h"
#include "support/crypto.h"

namespace tavrin::gtk {
namespace {

std::string new_bridge_key() {
  // An empty key makes start() refuse to build the shell: without a secure random source no
  // page call could be trusted.
  std::array<std::uint8_t, 32> bytes{};
  if (!random_bytes(bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (auto b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::string data_folder(const std::string& app_identifier) {
  return (std::filesystem::path(g_get_user_data_dir()) / app_identifier).string();
}

// Downloads follow the policy of the window whose web view started them. The policy needs
// only the application, so it is taken when the download starts and applies to the end, even
// after that window has closed (a pop-up opened on a download address and closed at once).
// Without a policy the download is cancelled: the engine's default would overwrite a file.
struct DownloadSignals {
  std::function<bool(platform::DownloadEvent&)> policy;
  std::string url;
  std::optional<std::string> path;

  static gboolean decide(WebKitDownload* download, gchar* suggested, gpointer data) {
    return platform::guarded([&]() -> gboolean {
      auto* self = static_cast<DownloadSignals*>(data);
      platform::DownloadEvent event{platform::DownloadEvent::Requested{self->url, suggested ? suggested : ""}};
      if (!self->policy || !self->policy(event)) {
        webkit_download_cancel(download);
        return TRUE;
      }
      self->path = std::get<platform::DownloadEvent::Requested>(event.kind).destination;
      webkit_download_set_allow_overwrite(download, FALSE);
      webkit_download_set_destination(download, self->path->c_str());
      return TRUE;
    });
  }

  static void finish(DownloadSignals* self, bool success) {
    if (!self->policy) return;
    platform::DownloadEvent event{platform::DownloadEvent::Finished{self->url, self->path, success}};
    self->policy(event);
  }

  static void failed(WebKitDownload*, GError*, gpointer data) {
    platform::guarded([&] {
      auto* self = static_cast<DownloadSignals*>(data);
      if (!self->path) return;  // cancelled before a destination was given
      finish(self, false);
      self->path.reset();  // "finished" follows "failed": report once
    });
  }

  static void finished(WebKitDownload*, gpointer data) {
    platform::guarded([&] {
      auto* self = static_cast<DownloadSignals*>(data);
      if (self->path) finish(self, true);
    });
  }

  static void started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    platform::guarded([&] {
      auto* app = static_cast<GtkApp*>(data);
      WebKitURIRequest* request = webkit_download_get_request(download);
      auto window = app->window_for_view(webkit_download_get_web_view(download));
      // Every window of the program carries the same policy; when the starting one is already
      // gone, window "main"'s applies.
      if (!window || !window->spec().on_download) window = std::dynamic_pointer_cast<GtkWindowImpl>(app->window("main"));
      auto* self = new DownloadSignals{window ? window->spec().on_download : nullptr,
                                       request ? webkit_uri_request_get_uri(request) : "", std::nullopt};
      g_signal_connect(download, "decide-destination", G_CALLBACK(decide), self);
      g_signal_connect(download, "failed", G_CALLBACK(failed), self);
      g_signal_connect(download, "finished", G_CALLBACK(finished), self);
      g_object_set_data_full(G_OBJECT(download), "tavrin-download", self,
                             [](gpointer p) { delete static_cast<DownloadSignals*>(p); });
    });
  }
};

}  // namespace

GtkApp::GtkApp(platform::ShellContext context, platform::ShellConfig config)
    : shell_(std::move(context)),
      config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      services_(shell_.product_name),
      bridge_key_(new_bridge_key()),
      launch_(platform::current_launch()),
      // Early, so that its question to the GL runs beside the rest of the start.
      gpu_(std::make_unique<GpuProbe>()),
      admin_prompt_(make_admin_prompt(*this, launch_ ? launch_->executable : std::string())) {
  if (shell_.window_icon_rgba.size() == std::size_t(shell_.window_icon_size) * shell_.window_icon_size * 4) {
    GBytes* bytes = g_bytes_new(shell_.window_icon_rgba.data(), shell_.window_icon_rgba.size());
    icon_ = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                                   int(shell_.window_icon_size),
                                                                   int(shell_.window_icon_size),
                                                                   int(shell_.window_icon_size) * 4));
    g_bytes_unref(bytes);
  }
}

GtkApp::~GtkApp() {
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  windows.clear();
}

Result<void> GtkApp::set_up_services() {
#ifdef TAVRIN_TEST_HOOKS
  watch_test_events(*this);
#endif
  for (auto& service : config_.services) {
    if (auto ok = service->setup(*this); !ok) return fail(std::string(service->name()) + ": " + ok.error());
  }
#ifdef TAVRIN_TEST_HOOKS
  hold_build_for_tests();
#endif
  return {};
}

Result<void> GtkApp::start() {
  if (bridge_key_.empty()) return fail("the system's secure random source failed");
  const std::string base = data_folder(shell_.app_identifier);
  const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / shell_.app_identifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", (base + "/webkit").c_str(),
                                                                   "base-cache-directory", (cache + "/webkit").c_str(),
                                                                   nullptr);
  context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  register_schemes(*this, context_.get());
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(DownloadSignals::started), this);

  platform::Bridge::ServiceLookup lookup = [this](std::string_view name) -> platform::Service* {
    for (auto& service : config_.services)
      if (service->name() == name) return service.get();
    return nullptr;
  };
  bridge_ = std::make_unique<platform::Bridge>(bridge_key_, shell_.authority, config_.command_handler, lookup);

#ifdef TAVRIN_TEST_HOOKS
  start_test_hooks(*this);
#endif
  return {};
}

Result<int> GtkApp::run_loop() {
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        return platform::guarded([&]() -> gboolean {
          auto* app = static_cast<GtkApp*>(data);
          trace_start_step("setup");
          if (auto ok = app->config_.setup(*app); !ok) {
            app->setup_error_ = ok.error();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
          // What arrived during start-up (a link handed over by a second launch) was waiting
          // for the listeners that the setup step has now installed.
          app->open_job_queue();
          for (auto& service : app->config_.services) service->on_ready(*app);
          trace_start_step("setup-done");
          return G_SOURCE_REMOVE;
        });
      },
      this, nullptr);
  // The program lives in the tray and is normally ended by the session: a log-out's SIGTERM
  // (or SIGHUP, or Ctrl+C in a terminal) quits as the menu's quit does, through the loop, so
  // the window state is written and the single-instance socket removed.
  std::vector<guint> signal_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          platform::guarded([&] { static_cast<GtkApp*>(data)->exit(0); });
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  gtk_main();
  for (const guint source : signal_sources) g_source_remove(source);
  close_job_queue();
  if (setup_error_) return fail(*setup_error_);
  // Exit work in the reverse order of set-up: what the single-instance service holds (set up
  // first) is released last, after the other services have written their files.
  for (auto it = config_.services.rbegin(); it != config_.services.rend(); ++it) (*it)->on_exit(*this);
  // The services' exit work has ended their transfers; with a prompt still open ended too,
  // what still runs on the runtime finishes at once, and is waited for here, while everything
  // it may call still exists.
  admin_prompt_->end();
  runtime_.shutdown();
  // A relaunch that cannot start still ends this process with status 0, as a quit would.
  if (restart_requested_) {
    auto started = launch_ ? platform::start_detached(*launch_) : Result<void>(Failure(launch_.error()));
    if (!started) std::fprintf(stderr, "tavrin-desktop: the updated program could not be started: %s\n", started.error().c_str());
  }
  return exit_status_;
}

std::shared_ptr<platform::Window> GtkApp::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<platform::Window>> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<platform::Window>> all;
  for (auto& [label, window] : windows_) all.push_back(window);
  return all;
}

std::shared_ptr<GtkWindowImpl> GtkApp::window_for_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, window] : windows_)
    if (window->view() == view) return window;
  return nullptr;
}

void GtkApp::forget_window(const std::string& label) {
  std::shared_ptr<GtkWindowImpl> removed;  // released outside the lock
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    removed = std::move(it->second);
    windows_.erase(it);
  }
}

Result<std::shared_ptr<platform::Window>> GtkApp::create_window(platform::WindowSpec spec) {
  if (!on_main_thread()) {
    auto answer = std::make_shared<std::promise<Result<std::shared_ptr<platform::Window>>>>();
    auto future = answer->get_future();
    // Only the job holds the promise: dropped unrun at exit, it ends the wait.
    run_on_main([this, spec = std::move(spec), answer = std::move(answer)]() mutable {
      answer->set_value(create_window(std::move(spec)));
    });
    return await_main(future);
  }
  if (this->window(spec.label)) return fail("a window labelled `" + spec.label + "` already exists");
  auto window = std::make_shared<GtkWindowImpl>(*this, std::move(spec));
  {
    std::lock_guard lock(windows_mutex_);
    windows_[window->label()] = window;
  }
  if (auto ok = window->realise(); !ok) {
    forget_window(window->label());
    return fail(ok.error());
  }
  window_created(window);
  window->reveal();
  return std::shared_ptr<platform::Window>(window);
}

void GtkApp::window_created(const std::shared_ptr<GtkWindowImpl>& window) {
  for (auto& service : config_.services) service->on_window_created(*this, window);
}

void GtkApp::run_on_main(std::function<void()> job) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(jobs_mutex_);
  if (job_state_ == JobState::Ended) {
    dropped = std::move(job);
    return;
  }
  jobs_.push_back(std::move(job));
  // Never run in place: before the loop runs, the calling thread could own the main context,
  // and the job would run there, off the main thread and before the setup step.
  if (job_state_ == JobState::Running && !drain_queued_) {
    drain_queued_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_jobs, this, nullptr);
  }
}

void GtkApp::open_job_queue() {
  std::lock_guard lock(jobs_mutex_);
  job_state_ = JobState::Running;
  if (!jobs_.empty() && !drain_queued_) {
    drain_queued_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_jobs, this, nullptr);
  }
}

void GtkApp::close_job_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mutex_);
    job_state_ = JobState::Ended;
    dropped.swap(jobs_);
  }
  // A pending idle call finds the queue empty; the application outlives the loop.
}

gboolean GtkApp::drain_jobs(gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(app->jobs_mutex_);
    batch.swap(app->jobs_);
    app->drain_queued_ = false;
  }
  for (auto& job : batch) platform::guarded(job);
  return G_SOURCE_REMOVE;
}

void GtkApp::exit(int status) {
  ending_ = true;
  run_on_main([this, status] {
    exit_status_ = status;
    gtk_main_quit();
  });
}

void GtkApp::restart() {
  ending_ = true;
  run_on_main([this] {
    restart_requested_ = true;
    exit_status_ = 0;
    gtk_main_quit();
  });
}

std::optional<std::string> GtkApp::downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir) return std::nullopt;
  return std::string(dir);
}

// ---- platform ------------------------------------------------------------------------------

GtkPlatform::GtkPlatform(std::string app_identifier) : app_identifier_(std::move(app_identifier)) {}

void GtkPlatform::set_user_default(const std::string& key, bool value) {
  // WebKitGTK has no such switch; the value is kept in the application's own defaults file so
  // that it reads the same as on other systems. Nothing reads it back during the run, so the
  // file is written beside the start rather than before the window's first load; writes keep
  // their order.
  auto previous = std::move(defaults_written_);
  const auto folder = std::filesystem::path(g_get_user_config_dir()) / app_identifier_;
  defaults_written_ = std::async(std::launch::async, [previous = std::move(previous), folder, key, value]() mutable {
    if (previous.valid()) previous.wait();
    const auto file = folder / "defaults.ini";
    GKeyFile* keys = g_key_file_new();
    g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_boolean(keys, "defaults", key.c_str(), value);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    g_key_file_save_to_file(keys, file.c_str(), nullptr);
    g_key_file_free(keys);
  });
}

std::shared_ptr<void> GtkPlatform::begin_activity(std::uint64_t, const std::string&) {
  // Linux has no application nap to opt out of: the token only marks that the activity is held.
  return std::make_shared<int>(0);
}

Result<void> GtkPlatform::build(platform::ShellContext context, platform::ShellConfig config) {
  trace_start_step("build");
  app_ = std::make_unique<GtkApp>(std::move(context), std::move(config));
  // The single-instance service comes first: a second launch hands over and ends here, before
  // the display is opened, so it needs none.
  if (auto ok = app_->set_up_services(); !ok) return ok;
  trace_start_step("services");
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not be initialised (no display)");
  trace_start_step("gtk-init");
  auto started = app_->start();
  trace_start_step("web-context");
  return started;
}

Result<int> GtkPlatform::run() { return app_->run_loop(); }

}  // namespace tavrin::gtk
