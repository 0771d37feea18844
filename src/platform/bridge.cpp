/*
 * Turns page calls into checked command calls, and builds the scripts that pages use to make them.
 * A call arrives as a `BridgeRequest`: either a fetch POST to the IPC origin, or a relay message
 * rebuilt into the same shape by `message_request`. `Bridge::handle` checks the bridge key first,
 * then the body size, then the request's form through `parse_bridge_request`, then the grants
 * through `admit_call`. Only then does it pass the call to a service or to the application's
 * handler, which answers through a shared `CallReply`. `bridge_script` gives pages a frozen
 * `invoke` that tries fetch first and, once fetch fails, sends DOM events that `relay_script`
 * posts with the key.
 */
#include "platform/bridge.h"

#include <charconv>
#include <cstdio>

#include "platform/names.h"
#include "platform/window.h"
#include "support/crypto.h"
#include "support/url.h"
#include "support/utf8.h"

namespace tavrin::platform {
namespace {

// Deeper arguments than any page sends; past this, a body is refused before the JSON reader
// and the commands' recursive code see it.
constexpr std::size_t kMaxJsonDepth = 256;
// How much of a wrong key the standard-error line shows.
constexpr std::size_t kMaxReportedKey = 128;

// Command keys that start with this text name a service, in the form "plugin:<service>|<command>";
// every other key is the application's own.
constexpr std::string_view kPluginPrefix = "plugin:";

// Lowers ASCII letters only, so bytes above 0x7f compare unchanged and the result never depends on
// the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Used for the request URI, so the IPC origin prefix matches in any letter case.
bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Strips spaces and tabs only, the whitespace allowed around header values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Shows at most `kMaxReportedKey` bytes of the page-sent key. Printable ASCII stays as it is;
// every other byte, and every quote or backslash, becomes \xHH, so the report stays one line of
// ASCII. An ellipsis marks a key that was cut short.
std::string quoted_for_log(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < kMaxReportedKey; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      // High nibble first, so a newline byte 0x0a is written as "\x0a".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  if (bytes.size() > kMaxReportedKey) out += "\xE2\x80\xA6";  // …
  return out;
}

// Accepts only a whole unsigned decimal after trimming. " 12 " gives 12. A missing header, "",
// "12x", "-1" or a value above 2^64-1 is refused, with the header named in the error.
Result<std::uint64_t> read_id(const BridgeRequest& request, std::string_view header) {
  const auto value = find_header(request, header);
  std::uint64_t id = 0;
  if (value) {
    const auto text = trim(*value);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) return id;
  }
  return fail("the call carries no valid " + std::string(header) + " header");
}

// The media type without parameters, lowercased.
std::string media_type(std::string_view content_type) {
  // Keeps the text before the first ';', or all of it when there is none, so "Application/JSON;
  // charset=utf-8" gives "application/json".
  const auto semicolon = content_type.find(';');
  std::string type(trim(content_type.substr(0, semicolon)));
  for (char& c : type) c = ascii_lower(c);
  return type;
}

// A light scan, not a validator. It counts open brackets outside strings and skips the byte after
// a backslash inside a string, so an escaped quote does not end the string. Closers with no open
// bracket are ignored. With limit 256, a body of 257 '[' returns true at the last one; the JSON
// reader judges everything else.
bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> parse_json_arguments(const std::string& body, const std::string& command) {
  // An empty body means no arguments and is read as an empty object.
  if (body.empty()) return nlohmann::json::object();
  const std::string prefix = "invalid JSON arguments for command " + command + ": ";
  // Refused before parsing, so neither the reader nor the commands ever recurse past
  // `kMaxJsonDepth` levels.
  if (nesting_exceeds(body, kMaxJsonDepth))
    return fail(prefix + "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The reader's message quotes the input, which need not be UTF-8.
    std::string_view reason = e.what();
    // Drops the reader's bracketed exception id, so the page gets only the reason; `to_utf8_lossy`
    // then replaces any quoted input bytes that are not UTF-8.
    if (const auto close = reason.find("] "); reason.starts_with("[json.exception.") && close != reason.npos)
      reason.remove_prefix(close + 2);
    return fail(prefix + to_utf8_lossy(reason));
  }
}

template <class Json>
std::string json_text(const Json& value) {
  // Compact output, non-ASCII left as it is, and invalid UTF-8 in strings replaced rather than
  // thrown, so dumping any value always yields text.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JavaScript string literal (JSON's string syntax is a subset).
std::string js_string(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }

// Only visible ASCII (0x21 to 0x7e) and at least one byte; space, control bytes or non-ASCII make
// the response fall back to "null".
bool valid_header_value(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

}  // namespace

// Returns the first header whose name matches in any ASCII case; later headers with the same name
// are never seen.
std::optional<std::string_view> find_header(const BridgeRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Checks run in a fixed order: method, URI prefix, command name, callback id, error id, content
// type, then arguments. The first failure is the only error returned.
Result<ParsedCall> parse_bridge_request(const BridgeRequest& request) {
  // The method text comes from the request, so it is made UTF-8 before it enters the error.
  if (request.method != "POST") return fail("page calls are POST requests, not " + to_utf8_lossy(request.method));

  std::string_view rest;
  const std::string prefix = std::string(names::kIpcOrigin) + "/";
  // `rest` keeps a null `data()` when the prefix does not match. That is how the next line tells a
  // missing prefix from an empty remainder after it.
  if (istarts_with(request.uri, prefix)) rest = std::string_view(request.uri).substr(prefix.size());
  if (rest.data() == nullptr) return fail("page calls go to " + std::string(names::kIpcOrigin) + "/<command>");
  // Query and fragment are cut before decoding. "greet%3Fx?y=1" keeps "greet%3Fx" and decodes to
  // the command "greet?x".
  rest = rest.substr(0, rest.find_first_of("?#"));

  ParsedCall call;
  call.command = percent_decode(rest);
  if (call.command.empty()) return fail("the call names no command");
  // Percent-decoding can yield any bytes, so the decoded name is checked before it reaches error
  // texts and the rule table.
  if (!is_valid_utf8(call.command)) return fail("the command name of the call is not valid UTF-8");

  // Both ids are required for every call, whatever its content type.
  auto callback = read_id(request, names::kCallbackHeader);
  if (!callback) return fail(callback.error());
  auto error = read_id(request, names::kErrorHeader);
  if (!error) return fail(error.error());
  call.callback = *callback;
  call.error = *error;

  const auto content_type = find_header(request, "Content-Type");
  // Only the bare media type decides the branch. Parameters such as charset are ignored, and a
  // missing header ends in the error naming "nothing".
  const std::string type = content_type ? media_type(*content_type) : std::string();
  if (type == "application/json") {
    auto arguments = parse_json_arguments(request.body, call.command);
    if (!arguments) return fail(arguments.error());
    call.arguments = std::move(*arguments);
  } else if (type == "application/octet-stream") {
    // Binary arguments are kept as raw bytes with no parsing and no depth check.
    call.arguments = Bytes(request.body.begin(), request.body.end());
  } else {
    return fail("page calls send application/json or application/octet-stream, not " +
                (content_type ? to_utf8_lossy(*content_type) : std::string("nothing")));
  }
  return call;
}

CallOrigin classify_origin(std::string_view frame_origin) {
  if (frame_origin == names::kAppOrigin) return CallOrigin::local();
  return CallOrigin::remote(std::string(frame_origin) + "/");
}

// An address on the app scheme with host localhost and no port maps to the app origin constant. An
// address `Url` cannot parse gives "null"; anything else gives `Url`'s origin.
std::string document_origin(std::string_view address) {
  const auto url = Url::parse(address);
  if (!url) return "null";
  if (url->scheme == names::kAppScheme && url->hostname() == "localhost" && !url->port) return std::string(names::kAppOrigin);
  return url->origin();
}

// Admits a call in three cases: when at least one grant matches; when a local page calls the
// application's own command and no own manifest is declared; or when the command is the channel
// fetch command. The grants are stored in the verdict in every case, even when admission came
// another way.
CallVerdict admit_call(const CommandAuthority& authority, std::string_view command, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin) {
  CallVerdict verdict;
  verdict.grants = authority.find_grants(command, window_label, webview_label, origin);
  // A command starting with "plugin:" never passes here; it always needs a grant.
  const bool own_command_without_manifest = origin.kind == CallOrigin::Kind::Local &&
                                            !authority.has_own_manifest() && !command.starts_with(kPluginPrefix);
  if (!verdict.grants.empty() || own_command_without_manifest || command == names::kChannelFetchCommand) {
    verdict.admitted = true;
    return verdict;
  }
  verdict.error = "Command " + std::string(command) + " not allowed by ACL";
  return verdict;
}

std::string body_too_large_error() {
  return "the arguments of a page call are limited to 16 MiB (" + std::to_string(kMaxBodyBytes) + " bytes)";
}

// The drop report sits behind a pointer, so the const `report_dropped` can update its counters
// under the report's own mutex.
Bridge::Bridge(std::string key, std::shared_ptr<const CommandAuthority> authority, CommandHandler commands,
               ServiceLookup services)
    : key_(std::move(key)),
      authority_(std::move(authority)),
      commands_(std::move(commands)),
      services_(std::move(services)),
      drops_(std::make_unique<DropReport>()) {
  set_report_output(nullptr, nullptr);
}

// An empty writer writes to standard error and flushes; an empty clock reads `steady_clock`. Both
// also reset the one-second window and the count, so the next dropped call is reported at once.
void Bridge::set_report_output(Writer writer, Clock clock) {
  std::lock_guard lock(drops_->mutex);
  drops_->writer = writer ? std::move(writer) : [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  drops_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  drops_->last.reset();
  drops_->left_out = 0;
}

bool Bridge::key_matches(const BridgeRequest& request) const {
  // A request without the key header is compared as an empty value.
  return constant_time_equal(find_header(request, names::kBridgeKeyHeader).value_or(std::string_view()), key_);
}

// Writes at most one line per clock second; drops inside that second are only counted, and the
// count joins the next written line. For drops at 0.0, 0.3, 0.6 and 1.2 s, two lines are written,
// the second ending "(2 similar lines left out)".
void Bridge::report_dropped(const BridgeRequest& request) const {
  // Any frame can repeat a dropped call as fast as it likes; the report must not grow with it.
  std::lock_guard lock(drops_->mutex);
  const auto now = drops_->clock();
  if (drops_->last && now - *drops_->last < std::chrono::seconds(1)) {
    ++drops_->left_out;
    return;
  }
  drops_->last = now;
  const std::string_view received = find_header(request, names::kBridgeKeyHeader).value_or(std::string_view());
  std::string line = "tavrin-desktop: page call dropped: wrong bridge key " + quoted_for_log(received);
  if (drops_->left_out > 0)
    line += " (" + std::to_string(drops_->left_out) + " similar line" + (drops_->left_out > 1 ? "s" : "") + " left out)";
  drops_->left_out = 0;
  // The writer runs with the report's mutex held, so lines from concurrent drops never interleave.
  drops_->writer(line + "\n");
}

// Returns false only when the key does not match, and then nothing is sent to `sink`. Every other
// path returns true, after answering the page or handing the reply to a command.
bool Bridge::handle(App& app, BridgeRequest request, CallReply::Sink sink) const {
  if (!key_matches(request)) {
    report_dropped(request);
    return false;
  }
  // The size is checked before any parsing, so an oversized body is never scanned or decoded.
  if (request.body.size() > kMaxBodyBytes) {
    sink(false, body_too_large_error());
    return true;
  }

  auto parsed = parse_bridge_request(request);
  if (!parsed) {
    sink(false, parsed.error());
    return true;
  }

  // A call without a window is checked against its rules with an empty window label.
  const std::string window_label = request.window ? request.window->label() : std::string();
  const CallOrigin origin = classify_origin(request.origin);
  // Without an authority, every command is refused with the same text as a refused grant.
  if (!authority_) {
    sink(false, "Command " + parsed->command + " not allowed by ACL");
    return true;
  }
  CallVerdict verdict = admit_call(*authority_, parsed->command, window_label, request.webview_label, origin);
  if (!verdict.admitted) {
    sink(false, verdict.error);
    return true;
  }

  // The key is copied before the command moves into `call`; the routing and both error texts read
  // it.
  const std::string key = parsed->command;
  PageCall call;
  call.command = std::move(parsed->command);
  call.arguments = std::move(parsed->arguments);
  call.window = std::move(request.window);
  call.webview_label = std::move(request.webview_label);
  call.reply = std::make_shared<CallReply>(std::move(sink));
  call.grants = std::move(verdict.grants);

  bool known = false;
  // The exception and not-found answers go through this copy of the reply pointer.
  const auto reply = call.reply;
  try {
    // "plugin:opener|open_url" goes to service "opener" as command "open_url". A "plugin:" key
    // without '|' falls to the application's handler, and an unknown service leaves `known` false.
    if (key.starts_with(kPluginPrefix) && key.find('|') != std::string::npos) {
      const auto bar = key.find('|');
      const std::string_view service_name =
          std::string_view(key).substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
      if (Service* service = services_ ? services_(service_name) : nullptr) {
        call.command = key.substr(bar + 1);
        known = service->handle_command(app, call);
      }
    } else if (commands_) {
      known = commands_(app, call);
    }
  } catch (const std::exception& e) {
    // A failing command is that call's failure: the page gets its error, the window lives on.
    reply->reject("Command " + key + " failed: " + to_utf8_lossy(e.what()));
    return true;
  }
  // A handler that returns false did not recognise the command, so the page gets "not found".
  if (!known) reply->reject("Command " + key + " not found");
  return true;
}

// The HTTP status is always 200, and the outcome travels in the status header. Expose-Headers lets
// the page's fetch read that header across origins, and the body is the value's JSON text.
SchemeResponse bridge_response(bool ok, const AnswerValue& value, std::string_view request_origin) {
  SchemeResponse response;
  response.status = 200;
  response.headers = {
      {std::string(names::kResponseStatusHeader), ok ? "ok" : "error"},
      {"Content-Type", "application/json"},
      // The engine sets the Origin header itself; anything unfit for a header line is not one.
      {"Access-Control-Allow-Origin", valid_header_value(request_origin) ? std::string(request_origin) : "null"},
      {"Access-Control-Expose-Headers", std::string(names::kResponseStatusHeader)},
  };
  response.body = json_text(value);
  return response;
}

// Rebuilds a relay message as the same request a fetch would send, so both paths meet in `handle`
// with its key and form checks. A missing id or key just leaves its header out, and the later
// checks refuse the call.
Result<BridgeRequest> message_request(BridgeMessage message, std::string origin, std::shared_ptr<Window> window,
                                      std::string webview_label) {
  if (!message.is_object) return fail("a page bridge message is an object");
  if (!message.top) return fail("page bridge messages come from the top-level page only");
  if (message.oversized) return fail(body_too_large_error());
  if (message.malformed) return fail("the arguments of a page bridge message are text");
  BridgeRequest request;
  request.method = "POST";
  request.origin = std::move(origin);
  request.window = std::move(window);
  request.webview_label = std::move(webview_label);
  // Encoding the name as a URI component keeps a '/', '?' or '#' in it through the cut and
  // decoding in `parse_bridge_request`.
  request.uri = std::string(names::kIpcOrigin) + "/" + percent_encode(message.cmd, PercentEncodeSet::Component);
  if (message.callback) request.headers.emplace_back(std::string(names::kCallbackHeader), std::to_string(*message.callback));
  if (message.error) request.headers.emplace_back(std::string(names::kErrorHeader), std::to_string(*message.error));
  if (message.key) request.headers.emplace_back(std::string(names::kBridgeKeyHeader), std::move(*message.key));
  request.headers.emplace_back("Content-Type", message.binary ? "application/octet-stream" : "application/json");
  request.body = std::move(message.arguments);
  return request;
}

// Reverses the page's `bytesText`: each code point 0 to 255 becomes one byte. UTF-8 of U+0080 to
// U+00FF is a 0xC2 or 0xC3 lead byte and one continuation byte; "\xC3\xBF" gives (0x03 << 6) |
// 0x3F = 0xFF. Any higher code point is refused.
Result<std::string> bytes_from_code_points(std::string_view utf8) {
  std::string bytes;
  bytes.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes.push_back(char(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      bytes.push_back(char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      return fail("a bytes payload is a string of code points below 256");
    }
  }
  return bytes;
}

namespace {
// The DOM events between the page's bridge script and the relay. The page may see them: they
// carry its own calls and answers, never the key.
std::string relay_events() {
  return "const CALL_EVENT = 'tavrin-bridge-call';\nconst ANSWER_EVENT = 'tavrin-bridge-answer';\n";
}
}  // namespace

// Builds the script for the relay's own script world. It does nothing without the message handler
// or outside the top-level page. It listens in the capture phase and calls `preventDefault`, which
// tells the dispatching page the call was taken. It then posts the call with the key and answers
// through answer events.
std::string relay_script(std::string_view key) {
  std::string js;
  js += "(function () {\n'use strict';\n";
  // Names and the key are embedded as JSON string literals, so quotes, backslashes and line breaks
  // in them cannot end the string.
  js += "const key = " + js_string(key) + ";\n";
  js += "const HANDLER = " + js_string(names::kMessageHandler) + ";\n";
  js += relay_events();
  js += R"JS(const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers ? handlers[HANDLER] : undefined;
if (!handler || window !== window.top) return;

function describe(failure) {
  return failure && typeof failure.message === 'string' ? failure.message : String(failure);
}

function answer(id, text) {
  document.dispatchEvent(new CustomEvent(ANSWER_EVENT, { detail: { id: id, text: text } }));
}

document.addEventListener(CALL_EVENT, function (event) {
  const call = event.detail;
  if (call === null || typeof call !== 'object') return;
  event.preventDefault();
  const message = { cmd: call.cmd, callback: call.callback, error: call.error, binary: call.binary === true,
                    args: call.args, key: key, top: true };
  let sent;
  try {
    sent = handler.postMessage(message);
  } catch (failure) {
    answer(call.error, describe(failure));
    return;
  }
  // A success is the JSON text of the value; a failure's message is the JSON text of the
  // error, or empty for the release of a dropped call, which is no answer.
  Promise.resolve(sent).then(function (reply) {
    answer(call.callback, typeof reply === 'string' ? reply : '');
  }, function (failure) {
    const text = describe(failure);
    if (text !== '') answer(call.error, text);
  });
}, true);
})();
)JS";
  return js;
}

std::string bridge_script(std::string_view key) {
  // Everything the calls rely on is taken at document start, before any page script runs, so a
  // page that later replaces fetch, JSON or Function.prototype sees neither the key nor the
  // request. Request options and headers have no prototype: no inherited getter can read them.
  std::string js;
  js += "(function () {\n'use strict';\n";
  js += "const NAME = " + js_string(names::kBridgeGlobal) + ";\n";
  // Leaves an existing bridge global alone, so a second run of the script keeps the first `invoke`
  // and its pending callbacks.
  js += "if (Object.prototype.hasOwnProperty.call(window, NAME)) return;\n";
  js += "const key = " + js_string(key) + ";\n";
  js += "const endpoint = " + js_string(std::string(names::kIpcOrigin) + "/") + ";\n";
  js += "const CALLBACK = " + js_string(names::kCallbackHeader) + ";\n";
  js += "const ERROR = " + js_string(names::kErrorHeader) + ";\n";
  js += "const KEY = " + js_string(names::kBridgeKeyHeader) + ";\n";
  js += "const STATUS = " + js_string(names::kResponseStatusHeader) + ";\n";
  js += relay_events();
  // `invoke` registers two callback ids in a null-prototype table, and whichever answers first
  // removes both. Fetch is tried first, and a missing status header means a dropped call, released
  // with no answer. A rejected fetch in a top-level page sets `viaMessages` for every later call.
  // `dispatchEvent` returns false only when the relay cancelled the event; anything else reports
  // that no relay exists.
  js += R"JS(const P = Promise;
const apply = Reflect.apply;
const create = Object.create;
const Str = String;
const stringify = JSON.stringify;
const parse = JSON.parse;
const encode = encodeURIComponent;
const isView = ArrayBuffer.isView;
const isArray = Array.isArray;
const AB = ArrayBuffer;
const U8 = Uint8Array;
const fetchFn = typeof window.fetch === 'function' ? window.fetch : null;
const doc = window.document;
const CE = typeof CustomEvent === 'function' ? CustomEvent : null;
const dispatch = typeof EventTarget === 'function' ? EventTarget.prototype.dispatchEvent : null;
const listen = typeof EventTarget === 'function' ? EventTarget.prototype.addEventListener : null;
const detailOf = CE !== null ? Object.getOwnPropertyDescriptor(CE.prototype, 'detail').get : null;
const fromCharCode = Str.fromCharCode;
const subarray = U8.prototype.subarray;
// Messages are judged by the web view's top-level page, so only that page may use them; the
// relay that posts them lives in another script world of that page.
const mayUseMessages = window === window.top && !!doc && CE !== null && dispatch !== null && listen !== null;
const callbacks = create(null);
let nextId = 1;
let viaMessages = false;

function register(fn) {
  const id = nextId++;
  callbacks[id] = fn;
  return id;
}

function describe(failure) {
  return failure && typeof failure.message === 'string' ? failure.message : Str(failure);
}

function toBytes(value) {
  if (value instanceof AB) return new U8(value);
  if (isView(value)) return new U8(value.buffer, value.byteOffset, value.byteLength);
  const out = new U8(value.length);
  for (let i = 0; i < value.length; i++) out[i] = value[i];
  return out;
}

// Bytes cross to the relay as a string of code points 0-255: the engine hands a string over
// whole, where a byte array would become one object member per byte.
function bytesText(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 8192]));
  return text;
}

function sendMessage(call) {
  let taken = false;
  try {
    // All members in the literals: assigning one later could reach a setter the page put on
    // Object.prototype.
    const detail = { cmd: call.cmd, callback: call.callback, error: call.error, binary: call.bytes !== null,
                     args: call.bytes !== null ? bytesText(call.bytes) : call.body };
    const init = create(null);
    init.detail = detail;
    init.cancelable = true;
    taken = !apply(dispatch, doc, [new CE(CALL_EVENT, init)]);
  } catch (failure) {
    call.answer(false, describe(failure));
    return;
  }
  if (!taken) call.answer(false, 'the page bridge has no message relay in this document');
}

if (mayUseMessages) {
  apply(listen, doc, [ANSWER_EVENT, function (event) {
    const answer = apply(detailOf, event, []);
    if (answer === null || typeof answer !== 'object') return;
    const fn = callbacks[answer.id];
    if (typeof fn !== 'function') return;
    let value = null;
    if (typeof answer.text === 'string' && answer.text !== '') {
      try { value = parse(answer.text); } catch (failure) { value = answer.text; }
    }
    fn(value);
  }]);
}

function sendRequest(call) {
  const headers = create(null);
  headers['Content-Type'] = call.bytes !== null ? 'application/octet-stream' : 'application/json';
  headers[CALLBACK] = Str(call.callback);
  headers[ERROR] = Str(call.error);
  headers[KEY] = key;
  const init = create(null);
  init.method = 'POST';
  init.body = call.bytes !== null ? call.bytes : call.body;
  init.headers = headers;
  let pending;
  try {
    if (fetchFn === null) throw new TypeError('fetch is not available');
    pending = apply(fetchFn, window, [endpoint + encode(call.cmd), init]);
  } catch (failure) {
    pending = P.reject(failure);
  }
  P.resolve(pending).then(function (response) {
    const status = response.headers.get(STATUS);
    // A dropped call is released without an answer for the page.
    if (status === null) return;
    return response.text().then(function (text) {
      let value = null;
      if (text !== '') {
        try { value = parse(text); } catch (failure) { value = text; }
      }
      call.answer(status === 'ok', value);
    });
  }, function (failure) {
    if (mayUseMessages) {
      viaMessages = true;
      sendMessage(call);
    } else {
      call.answer(false, describe(failure));
    }
  }).catch(function (failure) {
    call.answer(false, describe(failure));
  });
}

function invoke(name, args) {
  if (args === undefined) args = {};
  return new P(function (resolve, reject) {
    let callback = 0;
    let error = 0;
    function release() {
      delete callbacks[callback];
      delete callbacks[error];
    }
    callback = register(function (value) { release(); resolve(value); });
    error = register(function (value) { release(); reject(value); });
    const call = {
      cmd: '',
      callback: callback,
      error: error,
      bytes: null,
      body: '',
      answer: function (ok, value) {
        const fn = callbacks[ok ? callback : error];
        if (fn) fn(value);
      },
    };
    try {
      call.cmd = Str(name);
      if (args instanceof AB || isView(args) || isArray(args)) {
        call.bytes = toBytes(args);
      } else {
        const text = stringify(args);
        call.body = text === undefined ? '' : text;
      }
      encode(call.cmd);
    } catch (failure) {
      call.answer(false, describe(failure));
      return;
    }
    if (viaMessages) sendMessage(call);
    else sendRequest(call);
  });
}

const bridge = create(null);
Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
Object.freeze(bridge);
Object.defineProperty(window, NAME, { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";
  return js;
}

}  // namespace tavrin::platform
