// The two custom schemes of every web view: the app-local pages and the page bridge's endpoint.
#include <libsoup/soup.h>

#include "platform/gtk/gtk_shell.h"
#include "platform/names.h"

namespace tavrin::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, const platform::SchemeResponse& answer) {
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
  std::string origin = window ? window->webview_origin() : std::string(platform::names::kAppOrigin);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  g_object_ref(request);
  // Decompressing and building the policy happen off the main thread; only the hand-back to
  // the engine happens on it.
  app.runtime().spawn([&app, request, uri = std::move(uri), origin = std::move(origin)] {
    auto answer = app.shell_context().serve_asset(uri, origin);
    app.run_on_main([request, answer = std::move(answer)] {
      finish(request, answer);
      g_object_unref(request);
    });
  });
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, std::size_t(n));
  }
  g_object_unref(stream);
  return body;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  platform::BridgeRequest call;
  call.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "";
  call.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      call.headers.emplace_back(name, value);
      if (g_ascii_strcasecmp(name, "Origin") == 0) call.origin = value;
    }
  }
  call.body = read_body(request);
  auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
  call.window = window;
  call.webview_label = window ? window->label() : std::string();
  const std::string request_origin = call.origin;
  g_object_ref(request);
  app.bridge().handle(app, std::move(call), [&app, request, request_origin](bool ok, const nlohmann::json& value) {
    auto response = platform::bridge_response(ok, value, request_origin);
    app.run_on_main([request, response = std::move(response)] {
      finish(request, response);
      g_object_unref(request);
    });
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data);
  GtkApp& app = *target->first;
  char* json_text = jsc_value_to_json(value, 0);
  auto message = nlohmann::json::parse(json_text ? json_text : "null", nullptr, false);
  g_free(json_text);
  auto window = app.window_for_view(target->second);
  // Messages carry no frame of their own: they are judged as the web view's top-level page.
  std::string origin = "null";
  if (const char* uri = webkit_web_view_get_uri(target->second)) {
    if (auto url = Url::parse(uri)) origin = url->origin();
  }
  auto call = platform::parse_message_call(message, origin, window, window ? window->label() : "");
  webkit_script_message_reply_ref(reply);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    webkit_script_message_reply_unref(reply);
    return TRUE;
  }
  app.bridge().handle(app, std::move(*call), [&app, reply](bool ok, const nlohmann::json& answer) {
    const std::string text = nlohmann::json{{"ok", ok}, {"value", answer}}.dump();
    app.run_on_main([reply, text] {
      JSCContext* context = jsc_context_new();
      JSCValue* result = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  });
  return TRUE;
}

}  // namespace

void register_schemes(GtkApp& app, WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {platform::names::kAppScheme, platform::names::kIpcScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(platform::names::kAppScheme).c_str(), serve_page, &app,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(platform::names::kIpcScheme).c_str(), serve_ipc, &app,
                                         nullptr);
}

void attach_message_handler(GtkApp& app, WebKitUserContentManager* manager, WebKitWebView* view) {
  const std::string name(platform::names::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  auto* target = new std::pair<GtkApp*, WebKitWebView*>(&app, view);
  g_signal_connect_data(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_script_message),
                        target, [](gpointer data, GClosure*) { delete static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data); },
                        GConnectFlags(0));
}

}  // namespace tavrin::gtk
