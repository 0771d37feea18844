// The two custom schemes of every web view: the app-local pages and the page bridge's endpoint.
#include <libsoup/soup.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/guard.h"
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
  platform::guarded([&] {
    auto& app = *static_cast<GtkApp*>(data);
    trace_start_step("page-request");
    auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
    std::string origin = window ? window->webview_origin() : std::string(platform::names::kAppOrigin);
    // Answered in place: the pages are embedded, so serving one is some 20 us of decompressing
    // and building its policy, with no file to wait for. A trip through the blocking pool and
    // back to this thread cost the start of the window far more (tens of milliseconds) in
    // waiting for both threads to be scheduled.
    const auto answer = app.shell_context().serve_asset(webkit_uri_scheme_request_get_uri(request), origin);
    trace_start_step("page-answered");
    finish(request, answer);
  });
}

// A dropped call is released at once with an empty answer that carries no status for the
// page bridge, so that neither the engine nor this process holds anything for it.
void finish_dropped(WebKitURISchemeRequest* request, const std::string& origin) {
  auto response = platform::bridge_response(false, nullptr, origin);
  response.status = 403;
  response.body.clear();
  std::erase_if(response.headers, [](const auto& h) { return h.first == platform::names::kResponseStatusHeader; });
  finish(request, response);
}

// One page call whose body is being read; it owns a reference to the request and the stream.
struct IpcCall {
  // Takes over one reference to the request.
  IpcCall(GtkApp* a, WebKitURISchemeRequest* r) : app(a), request(r) {}
  IpcCall(const IpcCall&) = delete;
  IpcCall& operator=(const IpcCall&) = delete;

  GtkApp* app;
  WebKitURISchemeRequest* request;
  GInputStream* body = nullptr;
  platform::BridgeRequest call;

  ~IpcCall() {
    if (body) g_object_unref(body);
    g_object_unref(request);
  }
};

constexpr gsize kBodyChunk = 256 * 1024;

void answer_now(IpcCall& c, bool ok, const platform::AnswerValue& value) {
  finish(c.request, platform::bridge_response(ok, value, c.call.origin));
}

// A page call's answer goes back through one WebKit object: the request of a fetch, or the reply
// of a script message. Each way says how an answer is prepared (on the thread that answers) and
// handed over (on the main thread).
struct FetchWay {
  using Object = WebKitURISchemeRequest*;
  using Prepared = platform::SchemeResponse;
  static void ref(Object request) { g_object_ref(request); }
  static void unref(Object request) { g_object_unref(request); }
  static Prepared prepare(bool ok, const platform::AnswerValue& value, const std::string& origin) {
    return platform::bridge_response(ok, value, origin);
  }
  static void give(Object request, const Prepared& response) { finish(request, response); }
};

// The reply of a script message, with the engine context WebKit gave the message in: a success
// is a string value made in that context. No context of our own is ever made for an answer:
// making and dropping one inside the message handler left the engine's heap corrupt.
struct MessageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

struct MessageWay {
  using Object = MessageReply;
  struct Prepared {
    bool ok;
    std::string text;  // the JSON text of the value
  };
  static void ref(Object o) {
    webkit_script_message_reply_ref(o.reply);
    g_object_ref(o.context);
  }
  static void unref(Object o) {
    webkit_script_message_reply_unref(o.reply);
    g_object_unref(o.context);
  }
  static Prepared prepare(bool ok, const platform::AnswerValue& value, const std::string&) {
    return {ok, value.dump(-1, ' ', false, platform::AnswerValue::error_handler_t::replace)};
  }
  static void give(Object o, const Prepared& answer) {
    // An error goes back as the message of the page's rejected promise, with no engine value.
    if (!answer.ok) return webkit_script_message_reply_return_error_message(o.reply, answer.text.c_str());
    JSCValue* result = jsc_value_new_string(o.context, answer.text.c_str());
    webkit_script_message_reply_return_value(o.reply, result);
    g_object_unref(result);
  }
};

// One reference to a call's WebKit object, let go on the main thread. Off it (a job dropped
// after the loop has ended) the reference is left to the process's end: WebKit's objects may
// not be touched from another thread.
template <class Way>
struct CallRef {
  CallRef(GtkApp& a, typename Way::Object o) : app(a), object(o) { Way::ref(object); }
  CallRef(const CallRef&) = delete;
  CallRef& operator=(const CallRef&) = delete;
  ~CallRef() {
    if (app.on_main_thread()) Way::unref(object);
  }
  GtkApp& app;
  typename Way::Object object;
};

// The answer of a page call. A command may let its answer go without giving one: the call is
// then finished with an error, so neither WebKit's object nor the page's promise is held for
// good. Once the program is ending (an install that ends in a restart) such a call is let go
// on the main thread without an answer, so the page shows no failure in its last moments.
template <class Way>
class PendingAnswer {
 public:
  PendingAnswer(GtkApp& app, typename Way::Object object, std::string origin)
      : ref_(std::make_shared<CallRef<Way>>(app, object)), origin_(std::move(origin)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (ref_) hand_over(false, "the call ended without an answer", true);
  }

  void answer(bool ok, const platform::AnswerValue& value) {
    if (ref_) hand_over(ok, value, false);
  }

  // For a call that was finished otherwise.
  void forget() { ref_.reset(); }

 private:
  void hand_over(bool ok, const platform::AnswerValue& value, bool dropped) {
    std::shared_ptr<CallRef<Way>> ref = std::move(ref_);
    GtkApp& app = ref->app;
    auto give = [ref, dropped, prepared = Way::prepare(ok, value, origin_)] {
      if (!(dropped && ref->app.ending())) Way::give(ref->object, prepared);
    };
    // A command that answers at once, on this thread, is handed back at once: a trip through
    // the main loop's queue was a good part of a page call's round trip.
    if (app.on_main_thread()) return give();
    app.run_on_main(std::move(give));
  }

  std::shared_ptr<CallRef<Way>> ref_;
  std::string origin_;
};

void dispatch(std::unique_ptr<IpcCall> c) {
  GtkApp& app = *c->app;
  const std::string origin = c->call.origin;
  auto pending = std::make_shared<PendingAnswer<FetchWay>>(app, c->request, origin);
  const bool kept = app.bridge().handle(app, std::move(c->call), [pending](bool ok, const platform::AnswerValue& value) {
    pending->answer(ok, value);
  });
  if (!kept) {
    pending->forget();
    finish_dropped(c->request, origin);
  }
}

void read_more(std::unique_ptr<IpcCall> c);

void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  platform::guarded([&] {
    std::unique_ptr<IpcCall> c(static_cast<IpcCall*>(data));
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!chunk) {
      answer_now(*c, false, std::string("the arguments of the call could not be read: ") +
                                (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
      g_bytes_unref(chunk);
      return dispatch(std::move(c));
    }
    if (c->call.body.size() + size > platform::kMaxBodyBytes) {
      g_bytes_unref(chunk);
      return answer_now(*c, false, platform::body_too_large_error());
    }
    c->call.body.append(bytes, size);
    g_bytes_unref(chunk);
    read_more(std::move(c));
  });
}

void read_more(std::unique_ptr<IpcCall> c) {
  GInputStream* body = c->body;
  // The engine hands the body over in memory: what is there is read at once, without a trip
  // through the main loop per chunk; a stream that would block is read asynchronously.
  if (G_IS_POLLABLE_INPUT_STREAM(body) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(body))) {
    char buffer[16 * 1024];
    for (;;) {
      GError* error = nullptr;
      const gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(body), buffer, sizeof buffer,
                                                                nullptr, &error);
      if (n == 0) return dispatch(std::move(c));
      if (n < 0) {
        const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!would_block) {
          answer_now(*c, false, std::string("the arguments of the call could not be read: ") + error->message);
          g_error_free(error);
          return;
        }
        g_error_free(error);
        break;
      }
      if (c->call.body.size() + std::size_t(n) > platform::kMaxBodyBytes)
        return answer_now(*c, false, platform::body_too_large_error());
      c->call.body.append(buffer, std::size_t(n));
    }
  }
  g_input_stream_read_bytes_async(body, kBodyChunk, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, c.release());
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  platform::guarded([&] {
    auto& app = *static_cast<GtkApp*>(data);
    g_object_ref(request);
    auto c = std::make_unique<IpcCall>(&app, request);
    platform::BridgeRequest& call = c->call;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method ? method : "";
    call.uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::uint64_t> declared_length;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char *name, *value;
      while (soup_message_headers_iter_next(&iter, &name, &value)) {
        call.headers.emplace_back(name, value);
        if (g_ascii_strcasecmp(name, "Origin") == 0) call.origin = value;
      }
      const goffset length = soup_message_headers_get_content_length(headers);
      if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) declared_length = length;
    }
    auto window = app.window_for_view(webkit_uri_scheme_request_get_web_view(request));
    call.window = window;
    call.webview_label = window ? window->label() : std::string();

    // The key comes from the headers, before a byte of the body is read.
    if (!app.bridge().key_matches(call)) {
      app.bridge().report_dropped(call);
      return finish_dropped(request, call.origin);
    }
    if (declared_length && *declared_length > platform::kMaxBodyBytes)
      return answer_now(*c, false, platform::body_too_large_error());
    c->body = webkit_uri_scheme_request_get_http_body(request);
    if (!c->body) return dispatch(std::move(c));
    read_more(std::move(c));
  });
}

// A property of the message, or null when it is missing. Only the named members are ever read:
// nothing of unbounded shape in a message is walked.
GObjectPtr<JSCValue> member(JSCValue* message, const char* name) {
  return GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, name));
}

enum class TextRead { Ok, Missing, TooLong, NotText };

// A string member, judged by its length before it is converted: a UTF-16 unit is at least one
// byte of UTF-8, so a string of more units than `max_bytes` is over the limit unread.
TextRead read_text(JSCValue* message, const char* name, std::size_t max_bytes, std::string& out) {
  const auto value = member(message, name);
  if (!value || jsc_value_is_undefined(value.get())) return TextRead::Missing;
  if (!jsc_value_is_string(value.get())) return TextRead::NotText;
  const auto length = member(value.get(), "length");
  if (!length || !jsc_value_is_number(length.get()) || jsc_value_to_double(length.get()) > double(max_bytes))
    return TextRead::TooLong;
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (!bytes) return TextRead::NotText;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  out.assign(data ? data : "", size);
  g_bytes_unref(bytes);
  return TextRead::Ok;
}

std::optional<std::uint64_t> read_id(JSCValue* message, const char* name) {
  const auto value = member(message, name);
  if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
  const double id = jsc_value_to_double(value.get());
  if (!(id >= 0 && id < 9007199254740992.0) || id != double(std::uint64_t(id))) return std::nullopt;
  return std::uint64_t(id);
}

// Longer keys and command names than any page call has are not read.
constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kMaxCommandBytes = 64 * 1024;

platform::BridgeMessage read_message(JSCValue* value) {
  platform::BridgeMessage message;
  message.is_object = jsc_value_is_object(value);
  if (!message.is_object) return message;
  std::string text;
  if (read_text(value, "key", kMaxKeyBytes, text) == TextRead::Ok) message.key = std::move(text);
  if (read_text(value, "cmd", kMaxCommandBytes, text) == TextRead::Ok) message.cmd = std::move(text);
  message.callback = read_id(value, "callback");
  message.error = read_id(value, "error");
  const auto top = member(value, "top");
  message.top = top && jsc_value_is_boolean(top.get()) && jsc_value_to_boolean(top.get());
  const auto binary = member(value, "binary");
  message.binary = binary && jsc_value_is_boolean(binary.get()) && jsc_value_to_boolean(binary.get());
  switch (read_text(value, "args", platform::kMaxBodyBytes, message.arguments)) {
    case TextRead::Ok:
      if (message.binary) {
        auto bytes = platform::bytes_from_code_points(message.arguments);
        if (bytes) message.arguments = std::move(*bytes);
        else message.malformed = true;
      }
      break;
    case TextRead::Missing: break;
    case TextRead::TooLong: message.oversized = true; break;
    case TextRead::NotText: message.malformed = true; break;
  }
  return message;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  return platform::guarded([&]() -> gboolean {
    auto* target = static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data);
    GtkApp& app = *target->first;
    auto window = app.window_for_view(target->second);
    // Messages carry no frame of their own: they are judged as the document committed in the
    // web view, never as the address a load has only started towards.
    std::string origin = window ? window->committed_origin() : std::string("null");

    // The key is read alone first: nothing else of a message is read without it.
    platform::BridgeRequest keyed;
    std::string key;
    if (jsc_value_is_object(value)) (void)read_text(value, "key", kMaxKeyBytes, key);
    keyed.headers.emplace_back(std::string(platform::names::kBridgeKeyHeader), std::move(key));
    if (!app.bridge().key_matches(keyed)) {
      app.bridge().report_dropped(keyed);
      webkit_script_message_reply_return_error_message(reply, "");
      return TRUE;
    }
    auto call = platform::message_request(read_message(value), origin, window, window ? window->label() : "");
    if (!call) {
      webkit_script_message_reply_return_error_message(reply, nlohmann::json(call.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      return TRUE;
    }
    const MessageReply handle{reply, jsc_value_get_context(value)};
    auto pending = std::make_shared<PendingAnswer<MessageWay>>(app, handle, origin);
    const bool kept = app.bridge().handle(app, std::move(*call), [pending](bool ok, const platform::AnswerValue& answer) {
      pending->answer(ok, answer);
    });
    if (!kept) {
      pending->forget();
      webkit_script_message_reply_return_error_message(reply, "");
    }
    return TRUE;
  });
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
  // Registered in the relay's world only: frames and page scripts cannot post to it.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(),
                                                                              platform::kRelayWorld))
    g_warning("the page bridge's message handler could not be registered");
  const std::string relay = platform::relay_script(app.bridge_key());
  WebKitUserScript* script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, platform::kRelayWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* target = new std::pair<GtkApp*, WebKitWebView*>(&app, view);
  g_signal_connect_data(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_script_message),
                        target, [](gpointer data, GClosure*) { delete static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data); },
                        GConnectFlags(0));
}

}  // namespace tavrin::gtk
