#pragma once
// The page bridge without its transport: pages call named commands; the shell hands each call
// here as a plain request, and this decides whether it runs, where it goes and what the page
// gets back.
//
// Attribution: a call is judged by the origin of the frame that made it (the Origin header
// that the engine sets on the request, which page script cannot forge) and by the calling web
// view, never by the top-level page alone. A frame of another origin inside window "main" thus
// gets no right of the web application around it.
//
// Threading: `handle` runs on the main thread, where the shell delivers requests. The answer
// sink may be called later and from another thread by commands that answer asynchronously; it
// is called at most once per request, and never for a request with a wrong bridge key.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/acl.h"
#include "platform/page_call.h"
#include "platform/service.h"
#include "platform/shell.h"
#include "support/result.h"

namespace tavrin::platform {

class App;
class Window;

// One page call as the transport received it.
struct BridgeRequest {
  std::string method;
  // "ipc://localhost/<percent-encoded name>".
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The engine-set Origin of the calling frame ("pages://localhost", "https://tavrin.fr", "null").
  std::string origin;
  std::shared_ptr<Window> window;
  std::string webview_label;
};

// The largest body of a page call; a larger one is refused before it is read whole.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// The error a page receives for it.
std::string body_too_large_error();

// What the request says, once read; the bridge key is checked before this is looked at.
struct ParsedCall {
  std::string command;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  std::variant<nlohmann::json, Bytes> arguments = nlohmann::json::object();
};

// Reads the command name, callback ids and arguments; the error is the text the page gets.
Result<ParsedCall> parse_bridge_request(const BridgeRequest& request);

// The first header of that name (names compare without regard to ASCII case).
std::optional<std::string_view> find_header(const BridgeRequest& request, std::string_view name);

// Local for the app-local origin (the start page, the pill page), otherwise remote with the
// frame's origin followed by "/" as its page address.
CallOrigin classify_origin(std::string_view frame_origin);

// The origin of the document at `address`, as its page calls are judged: the app-local origin
// for the app-local pages, the URL origin otherwise ("null" for opaque ones such as data:).
std::string document_origin(std::string_view address);

// Steps after the bridge key: grants, the always-admitted channel fetch, the refusal.
struct CallVerdict {
  bool admitted = false;
  std::string error;                    // the refusal text when not admitted
  std::vector<const AccessRule*> grants;
};
CallVerdict admit_call(const CommandAuthority& authority, std::string_view command, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin);

class Bridge {
 public:
  using CommandHandler = std::function<bool(App&, PageCall&)>;
  using ServiceLookup = std::function<Service*(std::string_view name)>;

  // `key` is this launch's bridge key; the pages' script carries the same (see bridge_script).
  Bridge(std::string key, std::shared_ptr<const CommandAuthority> authority, CommandHandler commands,
         ServiceLookup services);

  // Checks and routes one call. A wrong bridge key drops it: it returns false, the sink is
  // never called, and the transport releases the request with an empty error answer that no
  // page promise takes. Otherwise it returns true: a malformed request or a refusal answers an
  // error text; an admitted call goes to its service ("plugin:<service>|<command>") or to the
  // command handler, and one that nobody knows answers "Command {} not found". A command that
  // throws answers the exception's text as its error.
  bool handle(App& app, BridgeRequest request, CallReply::Sink sink) const;

  // Whether the call carries this launch's key (compared in constant time). When it does not,
  // `report_dropped` writes the standard-error line, at most one a second; a line that follows
  // left-out ones says how many.
  bool key_matches(const BridgeRequest& request) const;
  void report_dropped(const BridgeRequest& request) const;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(const std::string& line)>;
  // For tests: where the lines go and what time it is.
  void set_report_output(Writer writer, Clock clock);

  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<const CommandAuthority> authority_;
  CommandHandler commands_;
  ServiceLookup services_;
  struct DropReport {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::size_t left_out = 0;
    Writer writer;
    Clock clock;
  };
  std::unique_ptr<DropReport> drops_;
};

// The script injected at document start in every frame: defines the non-writable global
// `__TAVRIN_BRIDGE__` with `invoke(name, args = {})` returning a promise. The key lives only in
// the script's closure. Calls go by POST to the IPC endpoint; when that transport fails in a
// top-level page, that call and every later one go to the message relay (subframes never fall
// back: the shell judges messages by the web view's top-level page).
std::string bridge_script(std::string_view key);

// The script world of the message relay. The web view's message handler is registered in this
// world only, so no page script, and no script of any frame, can post to it.
inline constexpr const char* kRelayWorld = "tavrin-bridge";

// The relay, injected in that world into the top-level document only: it takes the page
// script's calls as DOM events, adds the key, posts them to the message handler and hands the
// answers back the same way.
std::string relay_script(std::string_view key);

// The HTTP answer of a call: status 200, the response-status header "ok" or "error", the JSON
// text of the value, and CORS headers that let the calling frame's origin read it.
SchemeResponse bridge_response(bool ok, const AnswerValue& value, std::string_view request_origin);

// One message of the fallback transport as the shell read it from the engine's value. The
// arguments travel as the text the request would have carried (JSON text or, for bytes, a
// string of code points 0-255), so nothing of unbounded shape is walked or converted: a text
// longer than the body limit is left unread and only marked.
struct BridgeMessage {
  bool is_object = false;
  std::string cmd;
  std::optional<std::uint64_t> callback;
  std::optional<std::uint64_t> error;
  std::optional<std::string> key;
  bool top = false;
  bool binary = false;       // `arguments` holds bytes, one per character
  std::string arguments;     // JSON text, or the bytes
  bool oversized = false;    // the arguments were longer than the body limit allows
  bool malformed = false;    // the arguments were neither text nor left out
};

// Turns a message into the request the HTTP transport would have made, with the caller as the
// shell judged it. Missing fields become missing headers, so a message without the key is
// dropped by `handle` like a request without it. A message that is not an object, that does
// not say it comes from the top-level page, or whose arguments are over the limit or not text,
// is an error here: messages are judged as the top-level page.
Result<BridgeRequest> message_request(BridgeMessage message, std::string origin, std::shared_ptr<Window> window,
                                      std::string webview_label);

// A bytes payload read from the engine as UTF-8 back into bytes: every code point must be below
// 256.
Result<std::string> bytes_from_code_points(std::string_view utf8);

}  // namespace tavrin::platform
