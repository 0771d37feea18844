/*
 * Tests the bridge that carries page calls to native code. Requests go through Bridge::handle,
 * which checks the bridge key, applies the body limit, parses the call, asks the command authority
 * whether the frame's origin and window may run the command, and routes an admitted call to the
 * own-command handler or to the service named in a "plugin:<service>|<command>" name. The
 * BridgeTest fixture owns a fake app with three windows, plus a handler and recording services
 * that log every call they get, so routes() shows where a call landed. Other tests cover origin
 * classification, throttled drop reports, message calls, response building and the injected page
 * script run under Node.js.
 */
#include "platform/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.h"
#include "config/capabilities.h"
#include "platform/names.h"
#include "support/fake_app.h"
#include "support/url.h"

namespace tavrin {
namespace {

using nlohmann::json;
using platform::AccessRule;
using platform::Bridge;
using platform::BridgeRequest;
using platform::Bytes;
using platform::PageCall;
using ::testing::HasSubstr;

// Every request the fixture builds carries this key in the key header, so only tests that replace
// or remove that header see calls dropped.
const std::string kKey(64, 'a');  // the launch's key in these tests
constexpr char kAppOrigin[] = "pages://localhost";
// The http form of the local page host; the grants table expects it to be judged as a remote
// origin, not as the local pages.
constexpr char kAppHttpOrigin[] = "http://pages.localhost";
// Look-alike origins below are derived from this value, so the tests follow whatever origin the
// build sets.
const std::string kWeb = build::kOrigin;

// Appending "/" turns a bare origin into a parsable URL; the result is dereferenced directly, so
// the origin must be a valid URL.
std::string host_of(const std::string& origin) { return Url::parse(origin + "/")->hostname(); }
std::string scheme_of(const std::string& origin) { return Url::parse(origin + "/")->scheme; }
// The built-in origin over the other of http / https.
std::string other_scheme_origin() { return (scheme_of(kWeb) == "https" ? "http://" : "https://") + host_of(kWeb); }
std::string subdomain_origin() { return scheme_of(kWeb) + "://www." + host_of(kWeb); }

// A service that records what reaches it and answers the commands it knows.
class RecordingService : public platform::Service {
 public:
  // With knows_commands false the service still records each call but declines it, which the
  // bridge must answer as not found.
  explicit RecordingService(std::string name, bool knows_commands = true)
      : name_(std::move(name)), knows_(knows_commands) {}
  std::string_view name() const override { return name_; }
  Result<void> setup(platform::App&) override { return {}; }
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  // The command is recorded before deciding, so a declining service still shows that it was
  // reached; the recorded name is the part after "|".
  bool handle_command(platform::App&, PageCall& call) override {
    calls.push_back(call.command);
    if (!knows_) return false;
    call.reply->resolve("from " + name_);
    return true;
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
  bool knows_;
};

// One reply given to the completion callback: ok is the success flag and value holds the JSON
// result or the error text.
struct Answer {
  bool ok = false;
  json value;
};

class BridgeTest : public ::testing::Test {
 protected:
  // value_or(nullptr) lets construction go on after a failed build, so the EXPECT reports the
  // error instead of a crash here; the three windows carry the labels the grants name.
  BridgeTest() {
    auto built = build_command_authority();
    EXPECT_TRUE(built.has_value()) << built.error();
    authority = built.value_or(nullptr);
    for (const char* label : {"main", "update-pill", "page-0"})
      EXPECT_TRUE(app.create_window(platform::WindowSpec{.label = label}).has_value());
    // The bridge is built after the windows, and its callbacks capture this, so the fixture must
    // outlive it; some tests replace it with a bridge that uses another handler.
    bridge = std::make_unique<Bridge>(kKey, authority, handler(), lookup());
  }

  // Stands in for the own-command handler: each call it sees is copied into handled, and
  // known_commands decides whether it resolves with null or declines.
  Bridge::CommandHandler handler() {
    return [this](platform::App&, PageCall& call) {
      handled.push_back(call);
      if (!known_commands) return false;
      call.reply->resolve(nullptr);
      return true;
    };
  }
  // Matches service names exactly; removing an entry from services makes that name unknown to the
  // bridge.
  Bridge::ServiceLookup lookup() {
    return [this](std::string_view name) -> platform::Service* {
      for (auto& s : services)
        if (s->name() == name) return s.get();
      return nullptr;
    };
  }

  // Builds a well-formed POST to the bridge endpoint: the command is percent-encoded as one path
  // component, the callback and error ids are 11 and 12, and the headers keep the order callback,
  // error, key, content type, which tests rely on when they patch headers[1], [2] or [3] by index.
  static BridgeRequest request(const std::string& origin, const std::string& command, const std::string& body = "{}",
                               const std::string& content_type = "application/json") {
    BridgeRequest r;
    r.method = "POST";
    r.uri = std::string(platform::names::kIpcOrigin) + "/" + percent_encode(command, PercentEncodeSet::Component);
    r.headers = {{std::string(platform::names::kCallbackHeader), "11"},
                 {std::string(platform::names::kErrorHeader), "12"},
                 {std::string(platform::names::kBridgeKeyHeader), kKey},
                 {"Content-Type", content_type}};
    r.body = body;
    r.origin = origin;
    return r;
  }

  // Sends one call from `window_label` (the web view carries the same label) and collects its answers.
  std::vector<Answer> send(BridgeRequest r, const std::string& window_label) {
    r.window = app.window(window_label);
    r.webview_label = window_label;
    auto answers = std::make_shared<std::vector<Answer>>();
    bridge->handle(app, std::move(r), [answers](bool ok, const json& value) { answers->push_back({ok, value}); });
    return *answers;
  }
  std::vector<Answer> send(const std::string& origin, const std::string& window_label, const std::string& command) {
    return send(request(origin, command), window_label);
  }

  // Where the last admitted call went: "handler:<name>" or "<service>:<command>".
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& call : handled) out.push_back("handler:" + call.command);
    for (const auto& s : services)
      for (const auto& c : s->calls) out.push_back(std::string(s->name()) + ":" + c);
    return out;
  }

  testing::FakeApp app;
  std::shared_ptr<const platform::CommandAuthority> authority;
  std::vector<PageCall> handled;
  // When false, the handler declines every command it is given.
  bool known_commands = true;
  // One recording service per plugin name the grants refer to, the channel service included; the
  // not-found test relies on "app" being first when it erases the front entry.
  std::vector<std::unique_ptr<RecordingService>> services = [] {
    std::vector<std::unique_ptr<RecordingService>> list;
    for (const char* name : {"app", "event", "window", "notification", "opener", "deep-link", "updater",
                             "window-state", "global-shortcut", "__SHELL_CHANNEL__"})
      list.push_back(std::make_unique<RecordingService>(name));
    return list;
  }();
  std::unique_ptr<Bridge> bridge;
};

struct CheckRow {
  const char* name;
  std::string origin;
  const char* window;
  const char* command;
  // The route string takes the form routes() produces, "handler:<name>" or "<service>:<command>".
  const char* route;  // nullptr: refused by the capabilities
};

TEST_F(BridgeTest, check_call_admits_or_refuses_by_frame_origin_and_window) {
  const std::string other = other_scheme_origin();
  const std::string sub = subdomain_origin();
  const std::string fetch(platform::names::kChannelFetchCommand);
  // The rows show that grants depend on both the frame origin and the window label. The local
  // start page may open apps but not notify, the built-in origin may notify but not open apps,
  // pop-ups get only the channel fetch, and the pill window accepts pill commands only from local
  // pages. The channel fetch passes from every origin and window tried, opaque frames included,
  // while its other-case spelling is refused, so names match case-sensitively.
  const std::vector<CheckRow> rows = {
      // The start page in "main".
      {"start_page_open_app", kAppOrigin, "main", "open_app", "handler:open_app"},
      {"http_form_of_local_pages_is_remote", kAppHttpOrigin, "main", "open_app", nullptr},
      {"start_page_opener_open_url", kAppOrigin, "main", "plugin:opener|open_url", "opener:open_url"},
      {"start_page_opener_reveal", kAppOrigin, "main", "plugin:opener|reveal_item_in_dir", "opener:reveal_item_in_dir"},
      {"start_page_core_default", kAppOrigin, "main", "plugin:app|version", "app:version"},
      {"start_page_notify_desktop", kAppOrigin, "main", "notify_desktop", nullptr},
      {"start_page_set_dock_badge", kAppOrigin, "main", "set_dock_badge", nullptr},
      {"start_page_notification_shim", kAppOrigin, "main", "plugin:notification|is_permission_granted", nullptr},
      {"start_page_pill_command", kAppOrigin, "main", "get_pending_update", nullptr},
      // The web application on the built-in origin in "main".
      {"web_notify_desktop", kWeb, "main", "notify_desktop", "handler:notify_desktop"},
      {"web_set_dock_badge", kWeb, "main", "set_dock_badge", "handler:set_dock_badge"},
      {"web_open_notification_settings", kWeb, "main", "open_notification_settings",
       "handler:open_notification_settings"},
      {"web_window_set_badge_count", kWeb, "main", "plugin:window|set_badge_count", "window:set_badge_count"},
      {"web_notification_notify", kWeb, "main", "plugin:notification|notify", "notification:notify"},
      {"web_notification_permission_query", kWeb, "main", "plugin:notification|is_permission_granted",
       "notification:is_permission_granted"},
      {"web_core_default", kWeb, "main", "plugin:event|listen", "event:listen"},
      {"web_open_app", kWeb, "main", "open_app", nullptr},
      {"web_opener_open_url", kWeb, "main", "plugin:opener|open_url", nullptr},
      {"web_window_set_size", kWeb, "main", "plugin:window|set_size", nullptr},
      {"web_pill_command", kWeb, "main", "install_pending_update", nullptr},
      // Pages that the navigation policy keeps in "main" but that are not the built-in origin.
      {"other_scheme_same_host_core", other, "main", "plugin:app|version", nullptr},
      {"other_scheme_same_host_notify", other, "main", "notify_desktop", nullptr},
      {"subdomain_core", sub, "main", "plugin:event|emit", nullptr},
      {"listed_host_notify", "https://challenges.cloudflare.com", "main", "notify_desktop", nullptr},
      {"overridden_desktop_origin_notify", "https://staging.example.org", "main", "notify_desktop", nullptr},
      {"overridden_desktop_origin_core", "https://staging.example.org", "main", "plugin:app|name", nullptr},
      {"overridden_desktop_origin_channel_fetch", "https://staging.example.org", "main", fetch.c_str(),
       "__SHELL_CHANNEL__:fetch"},
      // A frame of another origin, or an opaque one (a data: frame), inside "main".
      {"foreign_frame_notify", "https://evil.example", "main", "notify_desktop", nullptr},
      {"opaque_frame_notify", "null", "main", "notify_desktop", nullptr},
      {"opaque_frame_core", "null", "main", "plugin:app|version", nullptr},
      {"no_origin_core", "", "main", "plugin:app|version", nullptr},
      // Pop-up windows.
      {"popup_web_core", kWeb, "page-0", "plugin:app|version", nullptr},
      {"popup_web_notify", kWeb, "page-0", "notify_desktop", nullptr},
      {"popup_local_open_app", kAppOrigin, "page-0", "open_app", nullptr},
      {"popup_channel_fetch", kWeb, "page-0", fetch.c_str(), "__SHELL_CHANNEL__:fetch"},
      // The pill page.
      {"pill_get_pending_update", kAppOrigin, "update-pill", "get_pending_update", "handler:get_pending_update"},
      {"pill_dismiss", kAppOrigin, "update-pill", "dismiss_update_pill", "handler:dismiss_update_pill"},
      {"pill_install", kAppOrigin, "update-pill", "install_pending_update", "handler:install_pending_update"},
      {"pill_open_notes", kAppOrigin, "update-pill", "open_update_notes", "handler:open_update_notes"},
      {"pill_core_default", kAppOrigin, "update-pill", "plugin:window|title", "window:title"},
      {"pill_notify_desktop", kAppOrigin, "update-pill", "notify_desktop", nullptr},
      {"pill_open_app", kAppOrigin, "update-pill", "open_app", nullptr},
      {"pill_notification_shim", kAppOrigin, "update-pill", "plugin:notification|request_permission", nullptr},
      {"pill_window_web_notify", kWeb, "update-pill", "notify_desktop", nullptr},
      {"pill_window_web_set_dock_badge", kWeb, "update-pill", "set_dock_badge", nullptr},
      {"pill_window_web_open_notification_settings", kWeb, "update-pill", "open_notification_settings", nullptr},
      {"pill_channel_fetch", kAppOrigin, "update-pill", fetch.c_str(), "__SHELL_CHANNEL__:fetch"},
      // Keys the table does not hold.
      {"misspelt_command", kWeb, "main", "notify_desktp", nullptr},
      {"own_command_other_case", kWeb, "main", "Notify_Desktop", nullptr},
      {"deep_link_get_current_web", kWeb, "main", "plugin:deep-link|get_current", nullptr},
      {"deep_link_get_current_local", kAppOrigin, "main", "plugin:deep-link|get_current", nullptr},
      {"updater_check", kAppOrigin, "update-pill", "plugin:updater|check", nullptr},
      {"window_state_save", kWeb, "main", "plugin:window-state|save_window_state", nullptr},
      {"global_shortcut_register", kAppOrigin, "main", "plugin:global-shortcut|register", nullptr},
      {"channel_fetch_other_case", kWeb, "main", "plugin:__SHELL_CHANNEL__|Fetch", nullptr},
      {"channel_fetch_local_main", kAppOrigin, "main", fetch.c_str(), "__SHELL_CHANNEL__:fetch"},
      {"channel_fetch_web_main", kWeb, "main", fetch.c_str(), "__SHELL_CHANNEL__:fetch"},
      {"channel_fetch_opaque_frame", "null", "main", fetch.c_str(), "__SHELL_CHANNEL__:fetch"},
  };
  // Recordings are cleared for each row, so routes() shows only this row's destination, and a
  // refused row must reach neither the handler nor any service.
  for (const auto& row : rows) {
    handled.clear();
    for (auto& s : services) s->calls.clear();
    const auto answers = send(row.origin, row.window, row.command);
    ASSERT_EQ(answers.size(), 1u) << row.name;
    if (row.route) {
      EXPECT_TRUE(answers[0].ok) << row.name << ": " << answers[0].value;
      EXPECT_EQ(routes(), std::vector<std::string>{row.route}) << row.name;
    } else {
      EXPECT_FALSE(answers[0].ok) << row.name;
      // The refusal text is the same for denied, misspelt and unregistered commands, so the answer
      // alone does not tell them apart.
      EXPECT_EQ(answers[0].value, json(std::string("Command ") + row.command + " not allowed by ACL")) << row.name;
      EXPECT_TRUE(routes().empty()) << row.name;
    }
  }
}

TEST_F(BridgeTest, any_path_of_the_built_in_origin_is_judged_alike_since_only_the_origin_travels) {
  // The engine's Origin header never carries a path, so every page of the origin is one case;
  // the page address is the origin with "/" after it.
  const auto origin = platform::classify_origin(kWeb);
  EXPECT_EQ(origin.kind, platform::CallOrigin::Kind::Remote);
  EXPECT_EQ(origin.url, kWeb + "/");
  for (const auto* path : {"/", "/calls?x=1", "/deep/path#frag"}) {
    const auto page = platform::CallOrigin::remote(kWeb + path);
    // Window and web view labels are both "main"; exactly one grant must match for every path
    // tried.
    EXPECT_EQ(authority->find_grants("notify_desktop", "main", "main", page).size(), 1u) << path;
  }
  EXPECT_EQ(platform::classify_origin(kAppOrigin).kind, platform::CallOrigin::Kind::Local);
  // A host that merely starts with localhost, and the https form of the local pages host, are both
  // remote, so Local needs the exact local scheme and host.
  EXPECT_EQ(platform::classify_origin("pages://localhost.evil").kind, platform::CallOrigin::Kind::Remote);
  EXPECT_EQ(platform::classify_origin("https://pages.localhost").kind, platform::CallOrigin::Kind::Remote);
}

TEST_F(BridgeTest, a_frame_is_judged_by_its_own_origin_not_by_the_top_level_page) {
  // The top-level page sits on the built-in origin, but the call's own frame origin decides, so a
  // third-party frame embedded there is refused.
  app.fake_window("main")->view.current_url = kWeb + "/dashboard?source=desktop";
  const auto answers = send("https://ads.example", "main", "set_dock_badge");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "Command set_dock_badge not allowed by ACL");
  EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeTest, admitted_calls_carry_their_grants_and_window) {
  send(kWeb, "main", "notify_desktop");
  send(kAppOrigin, "update-pill", "get_pending_update");
  ASSERT_EQ(handled.size(), 2u);
  // grants records which rules admitted the call: the web call matched one Remote rule, and the
  // pill call one Local rule limited to the update-pill window.
  ASSERT_EQ(handled[0].grants.size(), 1u);
  EXPECT_EQ(handled[0].grants[0]->context, AccessRule::Context::Remote);
  EXPECT_EQ(handled[0].window->label(), "main");
  EXPECT_EQ(handled[0].webview_label, "main");
  ASSERT_EQ(handled[1].grants.size(), 1u);
  EXPECT_EQ(handled[1].grants[0]->context, AccessRule::Context::Local);
  EXPECT_EQ(handled[1].grants[0]->window_globs, std::vector<std::string>{"update-pill"});
}

TEST_F(BridgeTest, a_wrong_bridge_key_runs_nothing_answers_nothing_and_writes_one_line) {
  // Each row comes well after the one before it, so none of its lines is left out.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // A null writer sends reports to stderr; each clock read moves time two seconds on, beyond the
  // one-second throttle, so every row gets its own report line.
  bridge->set_report_output(nullptr, [now] { return *now += std::chrono::seconds(2); });
  struct Row {
    const char* name;
    std::optional<std::string> key;
  };
  // The keys differ in the last byte, are too short, too long, empty or absent, or hold a newline
  // that must not split the report line.
  const Row rows[] = {
      {"last_byte_differs", std::string(63, 'a') + "b"},
      {"shorter", std::string(63, 'a')},
      {"longer", kKey + "a"},
      {"empty", std::string()},
      {"absent", std::nullopt},
      {"with_newline", "evil\nline"},
  };
  for (const auto& row : rows) {
    auto r = request(kWeb, "notify_desktop");
    std::erase_if(r.headers, [](const auto& h) { return h.first == platform::names::kBridgeKeyHeader; });
    if (row.key) r.headers.emplace_back(std::string(platform::names::kBridgeKeyHeader), *row.key);
    ::testing::internal::CaptureStderr();
    const auto answers = send(r, "main");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answers.empty()) << row.name;
    EXPECT_TRUE(handled.empty()) << row.name;
    // The report stays on exactly one line even when the received key holds a newline.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.name << ": " << err;
    EXPECT_TRUE(err.ends_with("\n")) << row.name;
    // The expected key must never appear in the report; the longer key contains it, so that row is
    // skipped, since quoting the received key would show it.
    if (!row.key || row.key->find(kKey) == std::string::npos) {
      EXPECT_EQ(err.find(kKey), std::string::npos) << row.name << ": the expected key leaked";
    }
    // The received key is quoted in the report unless it holds a newline, whose written form the
    // test leaves open.
    if (row.key && row.key->find('\n') == std::string::npos) {
      EXPECT_THAT(err, HasSubstr("\"" + *row.key + "\"")) << row.name << ": the received key is named";
    }
  }
  // A malformed call with a wrong key is dropped too: nothing answers a caller without the key.
  auto malformed = request(kWeb, "notify_desktop", "{not json");
  // headers[2] is the key header as request() builds it; the body is not valid JSON, yet the key
  // check comes first, so nothing is answered.
  malformed.headers[2].second = "nope";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(send(malformed, "main").empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("\"nope\""));
}

TEST_F(BridgeTest, dropped_calls_are_reported_at_most_once_a_second_with_the_count_left_out) {
  std::vector<std::string> lines;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Reports go to a vector and the clock stands still until the test moves it, so the throttle
  // window is set exactly.
  bridge->set_report_output([&lines](const std::string& line) { lines.push_back(line); }, [now] { return *now; });
  auto wrong = request(kWeb, "notify_desktop");
  wrong.headers[2].second = "guess";
  auto drop = [&] {
    auto r = wrong;
    r.window = app.window("main");
    return bridge->handle(app, std::move(r), [](bool, const json&) { ADD_FAILURE() << "a dropped call was answered"; });
  };
  // handle returns false for each dropped call; 1000 drops at the same instant write one line, and
  // the 999 after the first are counted as left out.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(drop());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tavrin-desktop: page call dropped: wrong bridge key \"guess\"\n");
  *now += std::chrono::milliseconds(999);
  drop();
  // 999 ms after the first line is still inside the window, so this drop only raises the left-out
  // count to 1000.
  EXPECT_EQ(lines.size(), 1u);
  *now += std::chrono::seconds(1);
  drop();
  ASSERT_EQ(lines.size(), 2u);
  // 1999 ms after the first line the window is over: a line is written and carries the 999 + 1
  // drops that were held back.
  EXPECT_THAT(lines[1], HasSubstr("\"guess\" (1000 similar lines left out)\n"));
  *now += std::chrono::seconds(5);
  drop();
  ASSERT_EQ(lines.size(), 3u);
  // No drop was held back since the last line, so no count is added.
  EXPECT_THAT(lines[2], ::testing::Not(HasSubstr("left out")));
  EXPECT_TRUE(handled.empty());
  // A call with the key is not dropped.
  EXPECT_TRUE(bridge->handle(app, request(kWeb, "notify_desktop"), [](bool, const json&) {}));
}

TEST_F(BridgeTest, arguments_over_the_limit_are_refused_with_an_error_naming_it) {
  // One byte over kMaxBodyBytes is refused with the shared error text before the handler is
  // reached.
  auto big = request(kWeb, "notify_desktop", std::string(platform::kMaxBodyBytes + 1, ' '));
  auto answers = send(big, "main");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].value, platform::body_too_large_error());
  EXPECT_THAT(platform::body_too_large_error(), HasSubstr("16 MiB"));
  EXPECT_TRUE(handled.empty());
  // Exactly at the limit the call goes through (here to a bytes-payload refusal of its own).
  auto at_limit = request(kWeb, "notify_desktop", std::string(platform::kMaxBodyBytes, 'x'), "application/octet-stream");
  answers = send(at_limit, "main");
  ASSERT_EQ(answers.size(), 1u);
  // handled grew by one, so a body exactly at the limit passed the size check, which makes the
  // limit inclusive.
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(BridgeTest, a_command_that_throws_answers_its_error_and_the_bridge_goes_on) {
  // The new bridge keeps the service lookup but uses a handler that always throws, so plugin calls
  // still have somewhere to go.
  bridge = std::make_unique<Bridge>(
      kKey, authority, [](platform::App&, PageCall&) -> bool { throw std::runtime_error("disque plein"); }, lookup());
  auto answers = send(kWeb, "main", "notify_desktop");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  // The exception's text is wrapped as "Command <name> failed: <what>" and given as the error
  // answer.
  EXPECT_EQ(answers[0].value, "Command notify_desktop failed: disque plein");
  // A later call on the same bridge still succeeds, so one throwing handler leaves the bridge
  // usable.
  answers = send(kAppOrigin, "main", "plugin:app|version");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
}

TEST(DocumentOrigin, local_pages_have_their_origin_and_opaque_documents_none) {
  // document_origin keeps scheme, host and any port and drops path, query and fragment; a pages
  // address with a look-alike host or a port, and data:, about:blank or empty addresses, give
  // "null".
  const std::pair<const char*, const char*> rows[] = {
      {"pages://localhost/index.html", "pages://localhost"},
      {"pages://localhost/update-pill.html?version=2#x", "pages://localhost"},
      {"pages://localhost", "pages://localhost"},
      {"pages://localhost.evil/index.html", "null"},
      {"pages://localhost:8080/index.html", "null"},
      {"https://tavrin.fr/dashboard?source=desktop", "https://tavrin.fr"},
      {"https://127.0.0.1:47443/x", "https://127.0.0.1:47443"},
      {"http://pages.localhost/index.html", "http://pages.localhost"},
      {"data:text/html,<p>x</p>", "null"},
      {"about:blank", "null"},
      {"", "null"},
  };
  for (const auto& [address, origin] : rows) EXPECT_EQ(platform::document_origin(address), origin) << address;
  // Feeding a local page's document origin back into classify_origin gives Local, so the two
  // functions agree.
  EXPECT_EQ(platform::classify_origin(platform::document_origin("pages://localhost/index.html")).kind,
            platform::CallOrigin::Kind::Local);
}

TEST_F(BridgeTest, message_arguments_are_bounded_like_a_body_and_only_the_top_level_page_may_send) {
  // Builds a valid top-level message call with the right key, so each case below differs only in
  // the field under test.
  auto message = [](std::string arguments, bool top = true) {
    platform::BridgeMessage m;
    m.is_object = true;
    m.cmd = "set_dock_badge";
    m.callback = 1;
    m.error = 2;
    m.key = kKey;
    m.top = top;
    m.arguments = std::move(arguments);
    return m;
  };
  // Deep enough to overflow the stack of any recursive walk: refused before the JSON reader.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // message_request accepts the deeply nested text; the depth limit applies later inside handle,
  // which answers with the error and never calls the handler.
  auto r = platform::message_request(message(deep), kWeb, app.window("main"), "main");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto answers = send(*r, "main");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_THAT(answers[0].value.get<std::string>(), HasSubstr("nested deeper than 256 levels"));
  EXPECT_TRUE(handled.empty());

  struct Row {
    const char* name;
    platform::BridgeMessage message;
    const char* error;
  };
  // with starts from a valid message and applies one change, so each refused row fails for a
  // single reason.
  auto with = [&](auto change) {
    auto m = message("{}");
    change(m);
    return m;
  };
  const Row refused[] = {
      {"from a frame", message("{}", false), "top-level page"},
      {"not an object", with([](auto& m) { m.is_object = false; }), "is an object"},
      {"arguments over the limit, left unread", with([](auto& m) { m.oversized = true; }), "limited to 16 MiB"},
      {"arguments that are not text", with([](auto& m) { m.malformed = true; }), "are text"},
  };
  for (const auto& row : refused) {
    // These messages are refused by message_request itself, with an error that names the broken
    // rule, so no request is ever sent.
    r = platform::message_request(row.message, kWeb, nullptr, "main");
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_THAT(r.error(), HasSubstr(row.error)) << row.name;
  }

  // The top-level object plus 255 arrays make exactly 256 levels, which is accepted, while the
  // 100000 levels above were refused.
  const std::string just_deep_enough = R"({"count":)" + std::string(255, '[') + std::string(255, ']') + "}";
  r = platform::message_request(message(just_deep_enough), kWeb, app.window("main"), "main");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(send(*r, "main")[0].ok);
  r = platform::message_request(message("{\"count\":3}"), kWeb, app.window("main"), "main");
  ASSERT_TRUE(r.has_value()) << r.error();
  answers = send(*r, "main");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  // handled holds the just-deep-enough call and then the count call, in that order.
  ASSERT_EQ(handled.size(), 2u);
  // Message arguments reach the handler already parsed as JSON.
  EXPECT_EQ(std::get<json>(handled[1].arguments), json({{"count", 3}}));
}

TEST_F(BridgeTest, an_admitted_command_nobody_knows_answers_not_found) {
  // The handler declines, so the admitted own command is answered as not found.
  known_commands = false;
  auto answers = send(kWeb, "main", "notify_desktop");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "Command notify_desktop not found");

  services.erase(services.begin());  // no "app" service registered
  answers = send(kAppOrigin, "main", "plugin:app|version");
  ASSERT_EQ(answers.size(), 1u);
  // With no service named app, the plugin call gets the same not-found text as an unknown own
  // command.
  EXPECT_EQ(answers[0].value, "Command plugin:app|version not found");

  services.push_back(std::make_unique<RecordingService>("app", false));
  answers = send(kAppOrigin, "main", "plugin:app|version");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "Command plugin:app|version not found");
  // A service that exists but declines also gives not found, yet it recorded the bare command, so
  // it was consulted.
  EXPECT_EQ(services.back()->calls, std::vector<std::string>{"version"});
}

TEST_F(BridgeTest, own_commands_of_an_application_without_its_manifest_pass_from_local_pages) {
  auto manifests = permission_manifests();
  manifests.erase("__app-acl__");
  // Without the application's own manifest, the authority is left with a single capability listing
  // "main" and "core:default".
  auto bare = build_command_authority(manifests, {{"default", std::nullopt, {"main"}, {}, {"core:default"}}});
  ASSERT_TRUE(bare.has_value()) << bare.error();
  ASSERT_FALSE((*bare)->has_own_manifest());
  const auto local = platform::CallOrigin::local();
  // Without that manifest, an own command from a local page passes even in page-0, which the
  // capability does not name; the same command from the web origin, and an ungranted plugin
  // command, do not.
  EXPECT_TRUE(platform::admit_call(**bare, "open_app", "page-0", "page-0", local).admitted);
  EXPECT_FALSE(platform::admit_call(**bare, "open_app", "main", "main", platform::classify_origin(kWeb)).admitted);
  EXPECT_FALSE(platform::admit_call(**bare, "plugin:updater|check", "main", "main", local).admitted);
  // With the manifest, as in this program, a local page needs a grant like anyone else.
  EXPECT_FALSE(platform::admit_call(*authority, "notify_desktop", "main", "main", local).admitted);
}

TEST_F(BridgeTest, reads_names_ids_and_arguments_whatever_the_case_of_the_endpoint) {
  auto r = request(kWeb, "x");
  // The path is percent-decoded into the command name; query and fragment are ignored.
  r.uri = "ipc://localhost/plugin%3Anotification%7Cnotify?ignored=1#too";
  r.body = R"({"title":"été"})";
  auto call = platform::parse_bridge_request(r);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->command, "plugin:notification|notify");
  // The ids come from the callback and error headers, which request() sets to 11 and 12.
  EXPECT_EQ(call->callback, 11u);
  EXPECT_EQ(call->error, 12u);
  EXPECT_EQ(std::get<json>(call->arguments), json({{"title", "été"}}));

  // Scheme and host compare without case, an empty JSON body becomes an empty object, and the
  // media type matches without case, with its parameters ignored.
  r.uri = "IPC://LOCALHOST/set_dock_badge";
  r.body.clear();
  r.headers[3].second = "Application/JSON; charset=UTF-8";
  call = platform::parse_bridge_request(r);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->command, "set_dock_badge");
  EXPECT_EQ(std::get<json>(call->arguments), json::object());

  r.headers[3].second = "application/octet-stream";
  // An octet-stream body becomes Bytes unchanged, NUL and high bytes included, with no JSON
  // parsing.
  r.body = std::string("\x00\xff{", 3);
  call = platform::parse_bridge_request(r);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(std::get<Bytes>(call->arguments), (Bytes{0x00, 0xff, '{'}));
}

TEST_F(BridgeTest, malformed_requests_get_a_clear_error) {
  struct Row {
    const char* name;
    std::function<void(BridgeRequest&)> spoil;
    const char* text;
  };
  // Each row spoils one part of an otherwise valid request; header indexes follow request(): 0
  // callback, 1 error, 3 content type.
  const std::vector<Row> rows = {
      {"malformed_json", [](BridgeRequest& r) { r.body = "{\"count\": 3"; },
       "invalid JSON arguments for command set_dock_badge: "},
      {"json_with_invalid_utf8", [](BridgeRequest& r) { r.body = "\"\xff\""; },
       "invalid JSON arguments for command set_dock_badge: "},
      {"too_deep", [](BridgeRequest& r) { r.body = std::string(300, '[') + std::string(300, ']'); },
       "nested deeper than 256 levels"},
      {"other_content_type", [](BridgeRequest& r) { r.headers[3].second = "text/plain"; }, "not text/plain"},
      {"no_content_type", [](BridgeRequest& r) { r.headers.pop_back(); }, "not nothing"},
      {"no_callback", [](BridgeRequest& r) { r.headers.erase(r.headers.begin()); }, "Tavrin-Callback"},
      {"non_numeric_error_id", [](BridgeRequest& r) { r.headers[1].second = "12a"; }, "Tavrin-Error"},
      {"negative_error_id", [](BridgeRequest& r) { r.headers[1].second = "-1"; }, "Tavrin-Error"},
      {"get_method", [](BridgeRequest& r) { r.method = "GET"; }, "POST"},
      {"other_endpoint", [](BridgeRequest& r) { r.uri = "https://tavrin.fr/set_dock_badge"; }, "ipc://localhost"},
      {"lookalike_endpoint", [](BridgeRequest& r) { r.uri = "ipc://localhost.evil/set_dock_badge"; },
       "ipc://localhost"},
      {"http_form_of_endpoint", [](BridgeRequest& r) { r.uri = "http://ipc.localhost/set_dock_badge"; },
       "ipc://localhost"},
      {"no_name", [](BridgeRequest& r) { r.uri = "ipc://localhost/"; }, "names no command"},
      {"name_not_utf8", [](BridgeRequest& r) { r.uri = "ipc://localhost/open%FFapp"; }, "not valid UTF-8"},
  };
  for (const auto& row : rows) {
    auto r = request(kWeb, "set_dock_badge");
    row.spoil(r);
    const auto answers = send(r, "main");
    ASSERT_EQ(answers.size(), 1u) << row.name;
    EXPECT_FALSE(answers[0].ok) << row.name;
    ASSERT_TRUE(answers[0].value.is_string()) << row.name;
    EXPECT_THAT(answers[0].value.get<std::string>(), HasSubstr(row.text)) << row.name;
    // nlohmann's dump throws on invalid UTF-8 by default, so this shows that error text quoting
    // bad input stays valid UTF-8.
    EXPECT_NO_THROW((void)answers[0].value.dump()) << row.name << ": the text must be valid UTF-8";
    EXPECT_TRUE(handled.empty()) << row.name;
  }
}

TEST_F(BridgeTest, message_calls_take_the_same_road_as_requests) {
  platform::BridgeMessage message;
  message.is_object = true;
  message.top = true;
  message.cmd = "plugin:notification|notify";
  message.callback = 3;
  message.error = 4;
  message.key = kKey;
  message.arguments = R"({"title":"t"})";
  // message_request turns the message into a BridgeRequest, so the key check, parsing and routing
  // below run the same code as fetch requests.
  auto r = platform::message_request(message, kWeb, app.window("main"), "main");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto answers = std::make_shared<std::vector<Answer>>();
  bridge->handle(app, *r, [answers](bool ok, const json& v) { answers->push_back({ok, v}); });
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE((*answers)[0].ok);
  EXPECT_EQ(routes(), std::vector<std::string>{"notification:notify"});

  // Parsing the converted request gives back the message's ids and its arguments as JSON.
  auto call = platform::parse_bridge_request(*r);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(std::get<json>(call->arguments), json({{"title", "t"}}));
  EXPECT_EQ(call->callback, 3u);
  EXPECT_EQ(call->error, 4u);

  auto bytes_message = message;
  // With binary set, the argument string parses to Bytes instead of JSON.
  bytes_message.binary = true;
  bytes_message.arguments = std::string("\x01\xff\x00", 3);
  call = platform::parse_bridge_request(*platform::message_request(bytes_message, kWeb, nullptr, "main"));
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(std::get<Bytes>(call->arguments), (Bytes{1, 255, 0}));

  // Without the key the message is dropped exactly like a request.
  message.key.reset();
  r = platform::message_request(message, kWeb, app.window("main"), "main");
  // A message without a key still converts; it is dropped later in handle, which writes the report
  // to stderr and answers nothing.
  ASSERT_TRUE(r.has_value());
  ::testing::internal::CaptureStderr();
  answers->clear();
  bridge->handle(app, *r, [answers](bool ok, const json& v) { answers->push_back({ok, v}); });
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("wrong bridge key"));
  EXPECT_TRUE(answers->empty());
}

TEST(BridgeMessage, bytes_come_back_from_code_points_below_256) {
  const struct {
    std::string utf8;
    std::optional<std::string> bytes;
  } rows[] = {
      {"", std::string()},
      {std::string("A\0z", 3), std::string("A\0z", 3)},
      {"\xC2\x80\xC3\xBF", std::string("\x80\xFF")},
      {"\xC4\x80", std::nullopt},           // U+0100
      {"\xE2\x82\xAC", std::nullopt},       // U+20AC
      {"\xC3", std::nullopt},               // cut short
      {"\xC3\x41", std::nullopt},           // not a continuation
  };
  for (const auto& row : rows) {
    // Each UTF-8 code point below 256 becomes one byte; a code point of 256 or above, or a broken
    // sequence, makes the whole result empty.
    const auto bytes = platform::bytes_from_code_points(row.utf8);
    EXPECT_EQ(bytes.has_value(), row.bytes.has_value()) << row.utf8;
    if (bytes && row.bytes) {
      EXPECT_EQ(*bytes, *row.bytes) << row.utf8;
    }
  }
}

TEST(BridgeResponse, answers_200_with_status_header_json_and_cors_for_the_caller) {
  const auto ok = platform::bridge_response(true, json{{"v", 1}}, "https://tavrin.fr");
  // Success travels in the Tavrin-Response header and the value is the JSON body; the caller's
  // origin is echoed for CORS.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"v":1})");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Tavrin-Response", "ok"},
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "https://tavrin.fr"},
      {"Access-Control-Expose-Headers", "Tavrin-Response"},
  };
  EXPECT_EQ(ok.headers, expected);

  // An error answer keeps the same header order: headers[0] holds "error" and headers[2] echoes
  // the caller origin, even "null".
  const auto error = platform::bridge_response(false, "Command x not allowed by ACL", "null");
  EXPECT_EQ(error.headers[0].second, "error");
  EXPECT_EQ(error.headers[2].second, "null");
  EXPECT_EQ(error.body, R"("Command x not allowed by ACL")");
  // A null value is serialised as the JSON text null, even with an empty origin.
  EXPECT_EQ(platform::bridge_response(true, nullptr, "").body, "null");
  // An origin containing CR LF is not echoed; the allow-origin header falls back to "null", so the
  // header line cannot be split.
  EXPECT_EQ(platform::bridge_response(true, nullptr, "https://a\r\nSet-Cookie: x").headers[2].second, "null");
}

// The page side of the bridge, run in Node.js against a fake window (fetch, message handler).
constexpr char kScriptHarness[] = R"JS(
const fs = require('fs');
const vm = require('vm');
const src = fs.readFileSync(process.argv[2], 'utf8');
const relaySrc = fs.readFileSync(process.argv[3], 'utf8');
const KEY = process.argv[4];
const failures = [];
function check(cond, what) { if (!cond) failures.push(what); }

function makeWindow(mode, top) {
  const requests = [], messages = [];
  const win = {};
  win.window = win;
  win.top = top ? win : {};
  win.fetch = function (url, init) {
    const headers = {};
    for (const k of Object.keys(init.headers)) headers[k] = init.headers[k];
    requests.push({ url, method: init.method, body: init.body, headers });
    if (mode === 'reject') return Promise.reject(new TypeError('Load failed'));
    const status = mode === 'error' ? 'error' : 'ok';
    const body = JSON.stringify(mode === 'error' ? 'Command x not allowed by ACL' : { echo: url });
    return Promise.resolve({ headers: { get: (n) => (n === 'Tavrin-Response' ? status : null) },
                             text: () => Promise.resolve(body) });
  };
  // The relay runs in a world of its own that shares only the document with the page.
  const doc = new EventTarget();
  win.document = doc;
  win.EventTarget = EventTarget;
  win.CustomEvent = CustomEvent;
  const relayWin = { document: doc, EventTarget, CustomEvent, Promise, String };
  relayWin.window = relayWin;
  relayWin.top = top ? relayWin : {};
  relayWin.webkit = { messageHandlers: { tavrinBridge: { postMessage(m) {
    messages.push(Object.assign({}, m));
    if (m.cmd === 'refused') return Promise.reject(new Error(JSON.stringify('Command refused not allowed by ACL')));
    if (m.cmd === 'dropped') return Promise.reject(new Error(''));
    return Promise.resolve(JSON.stringify('via-message'));
  } } } };
  const ctx = vm.createContext(win);
  vm.runInContext(src, ctx);
  vm.runInContext(relaySrc, vm.createContext(relayWin));
  return { ctx, requests, messages, doc };
}
const run = (ctx, code) => vm.runInContext(code, ctx);
const settle = (ctx, code) => run(ctx, '(' + code + ').then((v) => ["ok", v], (e) => ["error", e])');

(async () => {
  {
    const { ctx, requests } = makeWindow('ok', true);
    const [how, v] = await settle(ctx, '__TAVRIN_BRIDGE__.invoke("plugin:notification|notify", {a: 1})');
    check(how === 'ok' && v.echo === 'ipc://localhost/plugin%3Anotification%7Cnotify', 'posts to the encoded name');
    const r = requests[0];
    check(r.method === 'POST' && r.body === '{"a":1}', 'JSON body');
    check(r.headers['Content-Type'] === 'application/json', 'JSON content type');
    check(r.headers['Tavrin-Bridge-Key'] === KEY, 'key header');
    check(/^\d+$/.test(r.headers['Tavrin-Callback']) && /^\d+$/.test(r.headers['Tavrin-Error']) &&
          r.headers['Tavrin-Callback'] !== r.headers['Tavrin-Error'], 'numeric callback ids');
    await settle(ctx, '__TAVRIN_BRIDGE__.invoke("x")');
    check(requests[1].body === '{}', 'args default to {}');
    await settle(ctx, '__TAVRIN_BRIDGE__.invoke("x", new Uint8Array([1, 2, 3]).buffer)');
    check(requests[2].headers['Content-Type'] === 'application/octet-stream' &&
          Array.from(requests[2].body).join() === '1,2,3', 'ArrayBuffer travels as bytes');
    await settle(ctx, '__TAVRIN_BRIDGE__.invoke("x", [7, 8])');
    check(requests[3].headers['Content-Type'] === 'application/octet-stream' &&
          Array.from(requests[3].body).join() === '7,8', 'plain array travels as bytes');
    check(run(ctx, '(() => { try { __TAVRIN_BRIDGE__ = 1; } catch (e) {} return typeof __TAVRIN_BRIDGE__.invoke; })()') ===
          'function', 'global not writable');
    run(ctx, src);
    const seen = await run(ctx, `(async () => {
      const seen = [];
      Object.defineProperty(Object.prototype, 'signal', { get() { seen.push(JSON.stringify(this)); }, configurable: true });
      Object.defineProperty(Object.prototype, 'payload', { set(v) { seen.push(JSON.stringify(this)); }, configurable: true });
      window.fetch = function () { seen.push('patched fetch'); return Promise.reject(); };
      JSON.stringify = function () { seen.push('patched stringify'); return '{}'; };
      await __TAVRIN_BRIDGE__.invoke('y', {b: 2});
      return seen.join('|');
    })()`);
    check(!seen.includes(KEY) && !seen.includes('patched'), 'later page patches see neither key nor call: ' + seen);
    check(!run(ctx, 'JSON.stringify(Object.keys(window))').includes(KEY), 'no global holds the key');
  }
  {
    const { ctx } = makeWindow('error', true);
    const [how, e] = await settle(ctx, '__TAVRIN_BRIDGE__.invoke("x")');
    check(how === 'error' && e === 'Command x not allowed by ACL', 'error status rejects with the text');
  }
  {
    const { ctx, requests, messages, doc } = makeWindow('reject', true);
    const seen = [];
    for (const type of ['tavrin-bridge-call', 'tavrin-bridge-answer'])
      doc.addEventListener(type, (e) => seen.push(JSON.stringify(e.detail)));
    const [how, v] = await settle(ctx, '__TAVRIN_BRIDGE__.invoke("open_app", {q: [1]})');
    check(how === 'ok' && v === 'via-message', 'transport failure falls back to messages');
    const m = messages[0] || {};
    check(m.cmd === 'open_app' && m.key === KEY && m.args === '{"q":[1]}' && m.binary === false && m.top === true &&
          typeof m.callback === 'number' && typeof m.error === 'number', 'message carries the same fields');
    await settle(ctx, '__TAVRIN_BRIDGE__.invoke("z", new Uint8Array([255, 0, 65]))');
    check(requests.length === 1 && messages.length === 2 && messages[1].binary === true &&
          messages[1].args === '\xff\x00A', 'later calls go by message, bytes as code points');
    const [refusedHow, refused] = await settle(ctx, '__TAVRIN_BRIDGE__.invoke("refused")');
    check(refusedHow === 'error' && refused === 'Command refused not allowed by ACL', 'an error answer rejects: ' + refused);
    const dropped = await Promise.race([run(ctx, '__TAVRIN_BRIDGE__.invoke("dropped").then(() => 1, () => 1)'),
                                        new Promise((r) => setTimeout(() => r('pending'), 50))]);
    check(dropped === 'pending', 'a dropped message is no answer');
    check(seen.length > 0 && !seen.some((d) => d.includes(KEY)), 'the page sees no key in the relay events');
  }
  {
    // Without a relay (a document the relay did not reach) the call fails instead of hanging.
    const win = { window: null, top: null, fetch: () => Promise.reject(new TypeError('Load failed')),
                  document: new EventTarget(), EventTarget, CustomEvent };
    win.window = win; win.top = win;
    const bare = vm.createContext(win);
    vm.runInContext(src, bare);
    const [how, e] = await settle(bare, '__TAVRIN_BRIDGE__.invoke("x")');
    check(how === 'error' && e === 'the page bridge has no message relay in this document', 'no relay: ' + e);
  }
  {
    const { ctx, messages } = makeWindow('reject', false);
    const [how, e] = await settle(ctx, '__TAVRIN_BRIDGE__.invoke("x")');
    check(how === 'error' && e === 'Load failed' && messages.length === 0, 'subframes never fall back');
  }
  {
    const { ctx } = makeWindow('ok', true);
    const [how, e] = await settle(ctx, '(() => { const o = {}; o.o = o; return __TAVRIN_BRIDGE__.invoke("x", o); })()');
    check(how === 'error' && typeof e === 'string', 'unserialisable args reject with a text');
  }
  console.log(failures.length ? 'FAILED: ' + failures.join('; ') : 'ALL OK');
})();
)JS";

// Writes the generated page and relay scripts with a fixed key into a temporary directory, runs
// the harness under Node.js, and expects exactly "ALL OK". The harness checks that invoke posts to
// the encoded endpoint with key and ids, falls back to the relay's message handler when fetch
// fails in a top-level page but never in a subframe, keeps the key out of globals, relay events
// and later page patches, and rejects instead of hanging when no relay exists.
TEST(BridgeScript, gives_pages_invoke_over_requests_then_messages) {
  const char* node = nullptr;
  // When both paths exist, the later one is kept.
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (std::filesystem::exists(candidate)) node = candidate;
  if (!node) GTEST_SKIP() << "Node.js is not installed";
  // The process id keeps concurrent runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("bridge_script_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::ofstream(dir / "bridge.js") << platform::bridge_script(key);
  std::ofstream(dir / "relay.js") << platform::relay_script(key);
  std::ofstream(dir / "harness.js") << kScriptHarness;
  // 2>&1 folds Node's errors into the captured output, so a crash shows up in the failed
  // comparison.
  const std::string command = std::string(node) + " " + (dir / "harness.js").string() + " " +
                              (dir / "bridge.js").string() + " " + (dir / "relay.js").string() + " " + key + " 2>&1";
  std::string output;
  // If popen fails, output stays empty and the final expectation fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  // The directory is removed before the check, so a failing run leaves no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(output, "ALL OK\n");
}

}  // namespace
}  // namespace tavrin
