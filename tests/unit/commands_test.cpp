/*
 * Tests dispatch_command, which routes a page's IPC call by command name to a handler and answers
 * through the call's reply callback. The fixture builds a PageCall from a command, JSON or bytes
 * arguments and the sending window's label, and it records every answer as an ok flag, a JSON
 * value and the dumped text. Fake windows, the notifier and the settings opener record actions or
 * can be set to fail. The tests cover argument errors, the guards that reserve commands for the
 * main or update-pill window, badge capping, notifications, navigation, pending-update queries,
 * the install answer sent from a task, and unknown names left unhandled.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "build_settings.h"
#include "support/fake_app.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

using nlohmann::json;
using platform::Bytes;
using testing::FakeApp;
using testing::FakeWindow;

// Exact refusal texts of the two window guards; labels must match exactly, so Main or main-2 are
// refused.
constexpr char kMainOnly[] = "Commande réservée à la fenêtre principale.";
constexpr char kPillOnly[] = "Commande réservée à la pastille locale de mise à jour.";

struct Answer {
  bool ok;
  json value;
  std::string text;  // as written for the page, members in their order
};

struct Outcome {
  bool handled = false;
  // Shared so that the reply callback can still append after call() has returned, as the install
  // task does.
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
};

class Commands : public ::testing::Test {
 protected:
  // Clears TAVRIN_DESKTOP_ORIGIN before each test, so no value from the environment reaches the
  // commands under test.
  void SetUp() override { unsetenv("TAVRIN_DESKTOP_ORIGIN"); }

  // Returns the existing fake window with this label or creates one, so tests and call() work on
  // the same window object.
  FakeWindow& window(const std::string& label) {
    if (auto* existing = app.fake_window(label)) return *existing;
    return *std::static_pointer_cast<FakeWindow>(app.create_window(platform::WindowSpec{.label = label}).value());
  }

  Outcome call(const std::string& command, std::variant<json, Bytes> arguments, const std::string& from) {
    Outcome outcome;
    platform::PageCall page_call;
    page_call.command = command;
    page_call.arguments = std::move(arguments);
    page_call.window = app.window(from);
    // Creates the sender window when it is missing, so guard tests can call from labels such as
    // page-0 and then inspect its actions.
    if (!page_call.window) page_call.window = app.create_window(platform::WindowSpec{.label = from}).value();
    page_call.webview_label = from;
    page_call.reply = std::make_shared<platform::CallReply>(
        [answers = outcome.answers](bool ok, const platform::AnswerValue& value) {
          // dump() keeps member order, which the get_pending_update test relies on to check that
          // version comes before notes.
          answers->push_back({ok, json(value), value.dump()});
        });
    // Returns whether the name was known; an asynchronous handler may answer only later.
    outcome.handled = dispatch_command(app, page_call);
    return outcome;
  }

  // The single answer of a call that must have been handled and answered synchronously.
  Answer answered(const std::string& command, std::variant<json, Bytes> arguments, const std::string& from) {
    const auto outcome = call(command, std::move(arguments), from);
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.answers->size(), 1u);
    // Falls back to a failed placeholder so the caller can keep asserting after the count
    // expectation has failed.
    return outcome.answers->empty() ? Answer{false, "no answer"} : outcome.answers->front();
  }

  void expect_error(const Answer& answer, const std::string& text) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(text));
  }
  void expect_null(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null()) << answer.value.dump();
  }

  FakeApp app;
};

TEST_F(Commands, argument_errors_name_key_command_and_reason) {
  const auto invalid = [](const char* key, const char* command, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `" + command + "`: " + reason;
  };
  struct Case {
    const char* name;
    const char* command;
    std::variant<json, Bytes> arguments;
    std::string error;
  };
  // Each message has the form invalid args `key` for command `name`: reason; for example, count -1
  // gives the reason invalid value: integer `-1`, expected u32, and integral floats such as 5.0
  // are still rejected as floating point.
  const Case cases[] = {
      {"count_negative", "set_dock_badge", json::parse(R"({"count":-1})"),
       invalid("count", "set_dock_badge", "invalid value: integer `-1`, expected u32")},
      {"count_above_u32", "set_dock_badge", json::parse(R"({"count":4294967296})"),
       invalid("count", "set_dock_badge", "invalid value: integer `4294967296`, expected u32")},
      {"count_fraction", "set_dock_badge", json::parse(R"({"count":2.5})"),
       invalid("count", "set_dock_badge", "invalid type: floating point `2.5`, expected u32")},
      {"count_integral_float", "set_dock_badge", json::parse(R"({"count":5.0})"),
       invalid("count", "set_dock_badge", "invalid type: floating point `5.0`, expected u32")},
      {"count_exponent", "set_dock_badge", json::parse(R"({"count":1e300})"),
       invalid("count", "set_dock_badge", "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32")},
      {"count_null", "set_dock_badge", json::parse(R"({"count":null})"),
       invalid("count", "set_dock_badge", "invalid type: null, expected u32")},
      {"count_string", "set_dock_badge", json::parse(R"({"count":"3"})"),
       invalid("count", "set_dock_badge", R"(invalid type: string "3", expected u32)")},
      {"count_boolean", "set_dock_badge", json::parse(R"({"count":true})"),
       invalid("count", "set_dock_badge", "invalid type: boolean `true`, expected u32")},
      {"count_array", "set_dock_badge", json::parse(R"({"count":[3]})"),
       invalid("count", "set_dock_badge", "invalid type: sequence, expected u32")},
      {"count_missing", "set_dock_badge", json::object(),
       invalid("count", "set_dock_badge", "command set_dock_badge missing required key count")},
      {"count_key_is_case_sensitive", "set_dock_badge", json::parse(R"({"Count":3})"),
       invalid("count", "set_dock_badge", "command set_dock_badge missing required key count")},
      {"arguments_not_an_object", "set_dock_badge", json(3),
       invalid("count", "set_dock_badge", "command set_dock_badge missing required key count")},
      {"count_bytes_payload", "set_dock_badge", Bytes{1, 2, 3},
       invalid("count", "set_dock_badge",
               "command set_dock_badge expected a value for key count but the IPC call used a bytes payload")},
      {"payload_bytes", "notify_desktop", Bytes{},
       invalid("payload", "notify_desktop",
               "command notify_desktop expected a value for key payload but the IPC call used a bytes payload")},
      {"payload_missing", "notify_desktop", json::parse(R"({"title":"T","body":"B"})"),
       invalid("payload", "notify_desktop", "command notify_desktop missing required key payload")},
      {"payload_without_title", "notify_desktop", json::parse(R"({"payload":{"body":"B"}})"),
       invalid("payload", "notify_desktop", "missing field `title`")},
      {"payload_url_null", "notify_desktop", json::parse(R"({"payload":{"title":"T","body":"B","url":null}})"),
       invalid("payload", "notify_desktop", "invalid type: null, expected a string")},
      {"payload_string", "notify_desktop", json::parse(R"({"payload":"3"})"),
       invalid("payload", "notify_desktop", R"(invalid type: string "3", expected struct DesktopNotification)")},
      {"payload_one_element", "notify_desktop", json::parse(R"({"payload":["T"]})"),
       invalid("payload", "notify_desktop", "invalid length 1, expected struct DesktopNotification with 4 elements")},
  };
  // Creates main first so that the guard passes and only argument errors are answered.
  window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(answered(c.command, c.arguments, "main"), c.error);
  }
  // No rejected call leads to a badge action or a notification.
  EXPECT_TRUE(app.fake_window("main")->actions.empty());
  EXPECT_TRUE(app.notifier_.shown.empty());
}

TEST_F(Commands, argument_error_wins_over_the_window_guard) {
  // From a window that the guard would refuse, the argument error is still the answer, so
  // arguments are checked before the sender.
  expect_error(answered("set_dock_badge", json::parse(R"({"count":-1})"), "update-pill"),
               "invalid args `count` for command `set_dock_badge`: invalid value: integer `-1`, expected u32");
  expect_error(answered("notify_desktop", json::object(), "page-0"),
               "invalid args `payload` for command `notify_desktop`: command notify_desktop missing required key payload");
}

TEST_F(Commands, dock_badge_is_removed_for_zero_and_capped_at_999) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::string action;
  };
  // Zero removes the badge, and counts above 999 are shown as 999; for example, 1000 and
  // 4294967295 both give badge:999.
  const Case cases[] = {
      {"zero", 0, "badge:none"},         {"one", 1, "badge:1"},
      {"998", 998, "badge:998"},         {"999", 999, "badge:999"},
      {"1000", 1000, "badge:999"},       {"largest_u32", 4294967295u, "badge:999"},
  };
  auto& main = window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main.actions.clear();
    expect_null(answered("set_dock_badge", json{{"count", c.count}}, "main"));
    EXPECT_EQ(main.actions, std::vector<std::string>{c.action});
  }
}

TEST_F(Commands, members_no_argument_reads_change_nothing) {
  auto& main = window("main");
  // Extra members, including window, are ignored and do not change which window is taken as the
  // sender.
  expect_null(answered("set_dock_badge", json::parse(R"({"count":3,"window":"update-pill","app":null})"), "main"));
  EXPECT_EQ(main.actions, std::vector<std::string>{"badge:3"});
}

TEST_F(Commands, failures_of_badge_and_settings_are_answered_with_their_text) {
  auto& main = window("main");
  // Platform failure texts are passed through unchanged as the error value.
  main.fail_badge = "no launcher entry";
  expect_error(answered("set_dock_badge", json{{"count", 2}}, "main"), "no launcher entry");

  expect_null(answered("open_notification_settings", json::object(), "main"));
  EXPECT_EQ(app.settings_.opened, 1);
  app.settings_.fail = "Operation not supported";
  expect_error(answered("open_notification_settings", json::object(), "main"), "Operation not supported");
}

TEST_F(Commands, main_window_commands_refuse_other_windows) {
  const json payload = json::parse(R"({"payload":{"title":"T","body":"B"},"count":4})");
  // Labels that differ only by case or by a suffix are refused as well.
  for (const char* from : {"update-pill", "page-0", "Main", "main-2"}) {
    for (const char* command : {"notify_desktop", "set_dock_badge", "open_notification_settings"}) {
      SCOPED_TRACE(std::string(command) + " from " + from);
      expect_error(answered(command, payload, from), kMainOnly);
      EXPECT_TRUE(app.fake_window(from)->actions.empty());
    }
  }
  EXPECT_TRUE(app.notifier_.shown.empty());
  EXPECT_EQ(app.settings_.opened, 0);
}

TEST_F(Commands, notify_desktop_shows_cleaned_texts_and_asks_attention_when_unfocused) {
  auto& main = window("main");
  main.focused = false;
  // The payload is a two-element array: the title is trimmed and the blank body is replaced by a
  // default text; since main is unfocused, it also gets an attention request.
  expect_null(answered("notify_desktop", json::parse(R"({"payload":[" Appel manqué ","  "]})"), "main"));
  ASSERT_EQ(app.notifier_.shown.size(), 1u);
  EXPECT_EQ(app.notifier_.shown[0].title, "Appel manqué");
  EXPECT_EQ(app.notifier_.shown[0].body, "Nouvelle activité dans Tavrin.");
  EXPECT_EQ(app.notifier_.shown[0].sound, std::optional<std::string>("message-new-instant"));
  EXPECT_EQ(main.actions, std::vector<std::string>{"attention"});

  // When showing the notification fails, no attention request is made.
  app.notifier_.fail = "notifications unavailable";
  main.actions.clear();
  expect_error(answered("notify_desktop", json::parse(R"({"payload":{"title":"T","body":"B"}})"), "main"),
               "notifications unavailable");
  EXPECT_TRUE(main.actions.empty());
}

TEST_F(Commands, open_app_loads_the_landing_page_without_focusing) {
  auto& main = window("main");
  main.focused = false;
  // Called from the start page, whose arguments are never looked at.
  expect_null(answered("open_app", Bytes{9}, "main"));
  // Navigates main to the origin's dashboard path and takes no window action, even though main is
  // unfocused.
  EXPECT_EQ(main.view.navigations, std::vector<std::string>{std::string(build::kOrigin) + "/dashboard?source=desktop"});
  EXPECT_TRUE(main.actions.empty());

  main.view.fail_navigate = "load refused";
  expect_error(answered("open_app", json::object(), "main"), "load refused");
}

TEST_F(Commands, open_app_without_main_window_is_refused) {
  // Without a main window the answer says it cannot be found, rather than giving the main-only
  // guard text.
  expect_error(answered("open_app", json::object(), "page-3"), "Fenêtre principale introuvable.");
}

TEST_F(Commands, pill_commands_refuse_other_windows) {
  window("main");
  for (const char* from : {"main", "page-0", "Update-pill", "update-pill-2"}) {
    for (const char* command : {"get_pending_update", "dismiss_update_pill", "open_update_notes"}) {
      SCOPED_TRACE(std::string(command) + " from " + from);
      expect_error(answered(command, json::object(), from), kPillOnly);
    }
  }
  EXPECT_TRUE(app.fake_window("main")->actions.empty());
  EXPECT_TRUE(app.fake_window("main")->view.navigations.empty());
  // update-pill-2 stays open, so a refused dismiss closes nothing.
  EXPECT_FALSE(app.fake_window("update-pill-2")->closed);
}

TEST_F(Commands, pill_commands_ignore_their_arguments) {
  auto& main = window("main");
  auto& pill = window("update-pill");
  // An empty object, bytes and stray members all get the same null answer.
  for (const auto& arguments : {std::variant<json, Bytes>(json::object()), std::variant<json, Bytes>(Bytes{1}),
                                std::variant<json, Bytes>(json::parse(R"({"window":"main","count":-1})"))}) {
    expect_null(answered("get_pending_update", arguments, "update-pill"));
  }
  // A minimized, hidden main is restored with unminimize, show and focus, in that order, after
  // navigating to the notes page.
  main.minimized = true;
  main.visible = false;
  expect_null(answered("open_update_notes", Bytes{1}, "update-pill"));
  EXPECT_EQ(main.view.navigations, std::vector<std::string>{std::string(build::kOrigin) + "/nouveautes"});
  EXPECT_EQ(main.actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
  // Opening the notes leaves the pill open; only dismiss closes it.
  EXPECT_FALSE(pill.closed);

  expect_null(answered("dismiss_update_pill", json::array(), "update-pill"));
  EXPECT_TRUE(pill.closed);
}

TEST_F(Commands, get_pending_update_answers_version_then_notes_also_when_dismissed) {
  window("update-pill");
  auto state = std::make_shared<UpdaterState>();
  app.manage(state);
  state->with_pending([](std::optional<ReadyUpdate>& pending) {
    // Fields in order: version, notes, no update, no bytes, dismissed true; being dismissed does
    // not hide the answer.
    pending = ReadyUpdate{"1.2.4", "Corrections", std::nullopt, nullptr, true};
  });
  const auto answer = answered("get_pending_update", json::object(), "update-pill");
  EXPECT_TRUE(answer.ok);
  // The exact text fixes the member order: version first, then notes.
  EXPECT_EQ(answer.text, R"({"version":"1.2.4","notes":"Corrections"})");
}

TEST_F(Commands, dismiss_answers_null_when_closing_fails) {
  auto& pill = window("update-pill");
  pill.fail_close = "already gone";
  // A failing close is not reported; the call is still answered with null.
  expect_null(answered("dismiss_update_pill", json::object(), "update-pill"));
}

TEST_F(Commands, install_is_answered_from_a_task) {
  struct Case {
    const char* name;
    const char* from;
    std::variant<json, Bytes> arguments;
    std::string error;
  };
  const Case cases[] = {
      {"from_main", "main", json::object(), kPillOnly},
      {"from_pill_without_update_state", "update-pill", json::object(), "État de mise à jour indisponible."},
      {"from_pill_with_bytes", "update-pill", Bytes{0}, "État de mise à jour indisponible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // handled is true at once, but the answer comes only from the task that the drain runs.
    const auto outcome = call("install_pending_update", c.arguments, c.from);
    EXPECT_TRUE(outcome.handled);
    app.runtime().drain();
    ASSERT_EQ(outcome.answers->size(), 1u);
    expect_error(outcome.answers->front(), c.error);
  }
}

TEST_F(Commands, unknown_names_are_left_unanswered) {
  window("main");
  // Names must match exactly: prefixes, case changes, a trailing space, typos and plugin-style
  // names all go unhandled and get no answer.
  for (const char* name : {"", "open_apps", "open_ap", "Open_app", "open_app ", "notify_desktoq",
                           "plugin:window|set_badge_count", "open_notification_setting"}) {
    SCOPED_TRACE(name);
    const auto outcome = call(name, json::object(), "main");
    EXPECT_FALSE(outcome.handled);
    EXPECT_TRUE(outcome.answers->empty());
  }
  // An unknown name never triggers navigation.
  EXPECT_TRUE(app.fake_window("main")->view.navigations.empty());
}

}  // namespace
}  // namespace tavrin
