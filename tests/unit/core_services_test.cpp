/*
 * Exercises CoreService, a page-command handler chosen by a service name such as app, event or
 * window and built with an AppIdentity. A FakeApp holding the windows main and update-pill stands
 * in for the platform. Each command goes through call_service with a calling window, and the
 * ServiceAnswer's handled, answered, ok and value fields are checked. The tests cover identity
 * queries, badge counts, window getters, event emit/listen/unlisten bookkeeping and exact
 * argument-error texts, and confirm that commands a service does not serve stay unhandled and
 * cause no window action. A last test checks that make_core_services builds each service name
 * once.
 */
#include "lib/core_services.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fake_app.h"
#include "support/service_calls.h"

namespace tavrin {
namespace {

using nlohmann::json;
using testing::call_service;
using testing::FakeApp;
using testing::FakeWindow;
using testing::ServiceAnswer;

// Field order is name, version, identifier, shell version, as the app-service answers below show.
const AppIdentity kIdentity{"Tavrin", "1.2.3", "com.dulvix.tavrin", "0.9.0"};

class CoreServicesTest : public ::testing::Test {
 protected:
  // Both windows must exist before any test runs, because the getters look up update-pill by label
  // and call() resolves its caller by label. ASSERT aborts the test if a window cannot be created.
  void SetUp() override {
    for (const char* label : {"main", "update-pill"}) {
      platform::WindowSpec spec;
      spec.label = label;
      ASSERT_TRUE(app_.create_window(spec).has_value());
    }
  }
  // By default a call carries no arguments and comes from main. The window label chooses which
  // window the service sees as the caller.
  ServiceAnswer call(CoreService& service, std::string command, json args = json::object(),
                     std::string_view window = "main") {
    return call_service(service, app_, std::move(command), std::move(args), app_.window(window));
  }
  // This is dereferenced without a check and relies on SetUp having created main.
  FakeWindow& main() { return *app_.fake_window("main"); }

  FakeApp app_;
  // There is one service instance per name. Because they are fixture members, state such as
  // event_service_'s page listeners lasts across calls within a test.
  CoreService app_service_{"app", kIdentity};
  CoreService event_service_{"event", kIdentity};
  CoreService window_service_{"window", kIdentity};
};

TEST_F(CoreServicesTest, app_service_tells_who_the_application_is) {
  // The plugin:app|version spelling answers the same as plain version.
  const std::pair<const char*, json> cases[] = {
      {"version", "1.2.3"},
      {"name", "Tavrin"},
      {"identifier", "com.dulvix.tavrin"},
      {"shell_version", "0.9.0"},
      {"supports_multiple_windows", true},
      {"bundle_type", "tavrin-bundle"},
      {"plugin:app|version", "1.2.3"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const auto answer = call(app_service_, command);
    ASSERT_TRUE(answer.handled);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, expected);
  }
}

TEST_F(CoreServicesTest, set_badge_count_sets_or_removes_the_callers_badge) {
  struct Case {
    const char* name;
    json count;
    const char* action;
  };
  // Positive counts are passed through whole. Null, zero and negative counts all remove the badge,
  // which the fake records as badge:none.
  const Case cases[] = {
      {"five", 5, "badge:5"},
      {"large_is_passed_whole", 100000, "badge:100000"},
      {"null_removes", nullptr, "badge:none"},
      {"zero_removes", 0, "badge:none"},
      {"negative_removes", -3, "badge:none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each round so the action list holds only this case's single badge action.
    main().actions.clear();
    const auto answer = call(window_service_, "set_badge_count", {{"count", c.count}});
    ASSERT_TRUE(answer.handled);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(main().actions, std::vector<std::string>{c.action});
  }
}

TEST_F(CoreServicesTest, set_badge_count_refuses_what_is_not_an_integer_or_null) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const std::string prefix = "invalid args `count` for command `set_badge_count`: ";
  // 18446744073709551615 is the largest uint64 and does not fit in int64. It is an integer, so it
  // gets an "invalid value" text rather than an "invalid type" text.
  const Case cases[] = {
      {"fraction", {{"count", 2.5}}, prefix + "invalid type: floating point `2.5`, expected i64"},
      {"text", {{"count", "3"}}, prefix + "invalid type: string \"3\", expected i64"},
      {"beyond_i64", {{"count", 18446744073709551615u}},
       prefix + "invalid value: integer `18446744073709551615`, expected i64"},
      {"missing", json::object(), prefix + "command set_badge_count missing required key count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(window_service_, "set_badge_count", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // None of the refused calls reached the window.
  EXPECT_TRUE(main().actions.empty());

  // When the platform call itself fails, its message is passed to the page unchanged as the answer
  // value.
  main().fail_badge = "launcher entry unavailable";
  EXPECT_EQ(call(window_service_, "set_badge_count", {{"count", 1}}).value, "launcher entry unavailable");
}

TEST_F(CoreServicesTest, window_getters_answer_for_the_caller_or_the_named_window) {
  main().focused = true;
  app_.fake_window("update-pill")->focused = false;
  app_.fake_window("update-pill")->visible = false;
  // Without a label the caller's own window is asked. With a label the named window is asked
  // whatever the caller is, as the two is_visible calls show.
  EXPECT_EQ(call(window_service_, "is_focused").value, true);
  EXPECT_EQ(call(window_service_, "is_focused", json::object(), "update-pill").value, false);
  EXPECT_EQ(call(window_service_, "is_visible", {{"label", "update-pill"}}).value, false);
  EXPECT_EQ(call(window_service_, "is_visible", {{"label", "main"}}, "update-pill").value, true);

  // An unknown label gives a failed answer with a not-found text, not a false value.
  const auto missing = call(window_service_, "is_visible", {{"label", "page-4"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "window `page-4` not found");

  // A failure of the platform query is passed through as the error text.
  main().fail_focus_query = "the window is gone";
  const auto failed = call(window_service_, "is_focused");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "the window is gone");
}

TEST_F(CoreServicesTest, emit_reaches_native_listeners_with_the_payload_as_json) {
  std::vector<std::string> heard;
  // A native listener receives the payload serialised as JSON text, and a missing payload arrives
  // as null.
  app_.listen("cabinet://refresh", [&](const std::string& payload) { heard.push_back(payload); });
  EXPECT_EQ(call(event_service_, "emit", {{"event", "cabinet://refresh"}, {"payload", {{"n", 1}}}}).value, nullptr);
  EXPECT_TRUE(call(event_service_, "emit", {{"event", "cabinet://refresh"}}).ok);
  EXPECT_TRUE(call(event_service_, "emit_to", {{"target", "main"}, {"event", "cabinet://refresh"}, {"payload", "x"}}).ok);
  // emit_to main still reaches the app-level listener, and an event with another name is not
  // heard, which is why heard ends with exactly three entries.
  EXPECT_TRUE(call(event_service_, "emit", {{"event", "other"}, {"payload", 1}}).ok);
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"n":1})", "null", R"("x")"}));
}

TEST_F(CoreServicesTest, listen_records_page_listeners_until_unlisten) {
  // target is optional and handler is the page's callback number. Each listen answers with an
  // unsigned id of its own.
  const auto first = call(event_service_, "listen", {{"event", "cabinet://refresh"}, {"target", {{"kind", "Any"}}}, {"handler", 12}});
  const auto second = call(event_service_, "listen", {{"event", "cabinet://refresh"}, {"handler", 13}});
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_TRUE(first.value.is_number_unsigned());
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(event_service_.page_listener_count(), 2u);

  // The id of another event's listener forgets nothing.
  EXPECT_TRUE(call(event_service_, "unlisten", {{"event", "other"}, {"eventId", first.value}}).ok);
  EXPECT_EQ(event_service_.page_listener_count(), 2u);
  // Unlisten with the matching event removes one listener. Repeating it still answers ok and
  // removes nothing more, so the count ends at 1.
  EXPECT_TRUE(call(event_service_, "unlisten", {{"event", "cabinet://refresh"}, {"eventId", first.value}}).ok);
  EXPECT_TRUE(call(event_service_, "unlisten", {{"event", "cabinet://refresh"}, {"eventId", first.value}}).ok);
  EXPECT_EQ(event_service_.page_listener_count(), 1u);
}

TEST_F(CoreServicesTest, event_arguments_are_checked) {
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string error;
  };
  // An empty name and a name with a character outside the allowed set both get this text, while a
  // non-string event gets a type error instead.
  const std::string bad_name = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  const Case cases[] = {
      {"empty_name", "emit", {{"event", ""}}, "invalid args `event` for command `emit`: " + bad_name},
      {"name_with_quote", "listen", {{"event", "a'b"}, {"handler", 1}},
       "invalid args `event` for command `listen`: " + bad_name},
      {"name_not_text", "emit", {{"event", 1}},
       "invalid args `event` for command `emit`: invalid type: integer `1`, expected a string"},
      {"no_handler", "listen", {{"event", "a"}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"no_event_id", "unlisten", {{"event", "a"}},
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {"emit_to_without_target", "emit_to", {{"event", "a"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"emit_to_numeric_target", "emit_to", {{"event", "a"}, {"target", 3}},
       "invalid args `target` for command `emit_to`: invalid type: integer `3`, expected a string or a map"},
  };
  // This native listener for event a shows that no refused emit went through, and the listener
  // count shows that no refused listen was recorded.
  std::vector<std::string> heard;
  app_.listen("a", [&](const std::string& payload) { heard.push_back(payload); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(event_service_, c.command, c.args);
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(event_service_.page_listener_count(), 0u);
}

TEST_F(CoreServicesTest, commands_without_an_honest_answer_are_not_served) {
  // Each pair names a service and a command it does not serve. The args carry count and event so
  // that a missing argument cannot be why the call is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"app", "register_listener"}, {"app", "remove_listener"}, {"app", "set_app_theme"},
      {"window", "title"},          {"window", "set_size"},     {"window", "scale_factor"},
      {"event", "version"},         {"webview", "webview_size"}, {"menu", "new"},
      {"path", "basename"},         {"image", "new"},           {"resources", "close"},
      {"tray", "new"},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(std::string(name) + "|" + command);
    CoreService service(name, kIdentity);
    const auto answer = call(service, command, {{"count", 1}, {"event", "a"}});
    EXPECT_FALSE(answer.handled);
    EXPECT_FALSE(answer.answered);
  }
  EXPECT_TRUE(main().actions.empty());
}

// The set drops duplicates, so equal sizes prove no service appears twice, and the comparison
// fixes the exact nine names.
TEST(CoreServiceSet, holds_each_core_service_once) {
  const auto services = make_core_services(kIdentity);
  std::set<std::string> names;
  for (const auto& service : services) names.insert(std::string(service->name()));
  EXPECT_EQ(services.size(), names.size());
  EXPECT_EQ(names, (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "tray", "webview",
                                          "window"}));
}

}  // namespace
}  // namespace tavrin
