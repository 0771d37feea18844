// Test builds only: a control socket through which end-to-end tests read what the windows
// show. One JSON request per line, one JSON answer per line:
//   {"op":"eval","label":"main","js":"document.title"} -> {"ok":true,"value":"Tavrin"}
//   (the expression is awaited, so a promise gives its value)
//   {"op":"close","label":"main"}                     -> {"ok":true}
//   {"op":"windows"}                                  -> {"ok":true,"value":[{"label":..,"visible":..,"focused":..,"url":..,"zoom":..,"acceleration":..}]}
//   {"op":"exit","status":0}                          -> {"ok":true}, then the program ends through its
//                                                        exit handling, as quitting from the menus does
//   {"op":"navigate","label":"main","url":"data:,x"} -> {"ok":true}
//   {"op":"throw_on_main"}                           -> {"ok":true}, then a job that throws
//   {"op":"deep_links"}  -> every deep-link event so far: [{"payload":..,"main_thread":..,"after_setup":..}]
// TAVRIN_TEST_HOLD_BUILD=<file>: once the services are set up, the build creates the file and
// waits (at most 30 s) until the test removes it, so a test can act while the shell is built.
#ifdef TAVRIN_TEST_HOOKS
#include <gio/gunixsocketaddress.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/gtk/gtk_shell.h"

namespace tavrin::gtk {
namespace {

struct DeepLinkRecord {
  std::string payload;
  bool main_thread;
  bool after_setup;
};
std::mutex deep_links_mutex;
std::vector<DeepLinkRecord> deep_links;

struct Connection {
  GtkApp* app;
  GObjectPtr<GSocketConnection> socket;
  GObjectPtr<GDataInputStream> input;
};

void reply(Connection* c, const nlohmann::json& answer) {
  const std::string line = answer.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket.get()));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void read_next(Connection* c);

// The web view's hardware-acceleration policy by its nick ("always", "never", "on-demand").
std::string acceleration_policy(WebKitWebView* view) {
  const auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
  GEnumClass* type = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_HARDWARE_ACCELERATION_POLICY));
  const GEnumValue* value = g_enum_get_value(type, policy);
  std::string nick = value ? value->value_nick : "";
  g_type_class_unref(type);
  return nick;
}

void handle(Connection* c, const nlohmann::json& request) {
  const std::string op = request.value("op", "");
  if (op == "windows") {
    nlohmann::json list = nlohmann::json::array();
    for (auto& w : c->app->windows()) {
      auto* impl = dynamic_cast<GtkWindowImpl*>(w.get());
      list.push_back({{"label", w->label()},
                      {"visible", w->is_visible().value_or(false)},
                      {"focused", w->is_focused().value_or(false)},
                      {"url", w->webview().url().value_or("")},
                      {"zoom", impl && impl->view() ? webkit_web_view_get_zoom_level(impl->view()) : 0.0},
                      {"acceleration", impl && impl->view() ? acceleration_policy(impl->view()) : ""}});
    }
    reply(c, {{"ok", true}, {"value", list}});
    return read_next(c);
  }
  if (op == "deep_links") {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(deep_links_mutex);
    for (const auto& r : deep_links)
      list.push_back({{"payload", r.payload}, {"main_thread", r.main_thread}, {"after_setup", r.after_setup}});
    reply(c, {{"ok", true}, {"value", list}});
    return read_next(c);
  }
  if (op == "navigate") {  // as a load asked by the program
    auto window = c->app->window(request.value("label", "main"));
    auto url = Url::parse(request.value("url", ""));
    const bool done = window && url && window->webview().navigate(*url).has_value();
    reply(c, done ? nlohmann::json{{"ok", true}} : nlohmann::json{{"ok", false}, {"error", "cannot navigate"}});
    return read_next(c);
  }
  if (op == "throw_on_main") {  // a fault in a main-thread job: the process must end with 101
    c->app->run_on_main([] { throw std::runtime_error("a main-thread job failed on purpose"); });
    reply(c, {{"ok", true}});
    return read_next(c);
  }
  if (op == "close") {  // as the title bar's close button does
    auto window = c->app->window(request.value("label", "main"));
    const bool found = window && window->close().has_value();
    reply(c, found ? nlohmann::json{{"ok", true}} : nlohmann::json{{"ok", false}, {"error", "no such window"}});
    return read_next(c);
  }
  if (op == "exit") {
    reply(c, {{"ok", true}});
    c->app->exit(request.value("status", 0));
    return read_next(c);
  }
  if (op == "eval") {
    auto window = std::dynamic_pointer_cast<GtkWindowImpl>(c->app->window(request.value("label", "main")));
    if (!window || !window->view()) {
      reply(c, {{"ok", false}, {"error", "no such window"}});
      return read_next(c);
    }
    // Promises are awaited, so a test can read the outcome of asynchronous page work.
    const std::string body = "return await (" + request.value("js", "") + "\n);";
    // A document replaced while it evaluates may never answer: give up after a while, so the
    // test can ask again.
    GCancellable* cancel = g_cancellable_new();
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 12,
        [](gpointer data) {
          g_cancellable_cancel(G_CANCELLABLE(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(cancel), g_object_unref);
    webkit_web_view_call_async_javascript_function(
        window->view(), body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Connection*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            reply(c, {{"ok", false}, {"error", error ? error->message : "evaluation failed"}});
            if (error) g_error_free(error);
          } else {
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            reply(c, {{"ok", true}, {"value", nlohmann::json::parse(text ? text : "null", nullptr, false)}});
            g_free(text);
            g_object_unref(value);
          }
          read_next(c);
        },
        c);
    g_object_unref(cancel);
    return;
  }
  reply(c, {{"ok", false}, {"error", "unknown op"}});
  read_next(c);
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(
      c->input.get(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Connection*>(data);
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
        if (!line) {
          delete c;
          return;
        }
        auto request = nlohmann::json::parse(line, nullptr, false);
        g_free(line);
        handle(c, request.is_object() ? request : nlohmann::json::object());
      },
      c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* c = new Connection{static_cast<GtkApp*>(data), GObjectPtr<GSocketConnection>::share(connection), {}};
  c->input = GObjectPtr<GDataInputStream>::adopt(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
  read_next(c);
  return TRUE;
}

}  // namespace

void watch_test_events(GtkApp& app) {
  app.listen("deep-link://new-url", [&app](const std::string& payload) {
    // The setup step makes window "main"; its listener sees only what comes after it.
    DeepLinkRecord record{payload, app.on_main_thread(), app.window("main") != nullptr};
    std::lock_guard lock(deep_links_mutex);
    deep_links.push_back(std::move(record));
  });
}

void hold_build_for_tests() {
  const char* path = std::getenv("TAVRIN_TEST_HOLD_BUILD");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(path, F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void trace_start_step(const char* step) {
  static std::FILE* trace = [] {
    const char* path = std::getenv("TAVRIN_TEST_START_TRACE");
    return path ? std::fopen(path, "ae") : nullptr;
  }();
  if (!trace) return;
  std::fprintf(trace, "%lld %s\n", static_cast<long long>(g_get_monotonic_time()), step);
  std::fflush(trace);
}

void start_test_hooks(GtkApp& app) {
  if (const char* cert_path = std::getenv("TAVRIN_TEST_CERT")) {
    if (GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path, nullptr)) {
      webkit_web_context_allow_tls_certificate_for_host(app.web_context(), cert, "127.0.0.1");
      g_object_unref(cert);
    }
  }
  const char* path = std::getenv("TAVRIN_TEST_CONTROL");
  if (!path) return;
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &app);
    g_socket_service_start(service);
  }
  g_object_unref(address);
  // The service lives as long as the process.
}

}  // namespace tavrin::gtk
#endif
