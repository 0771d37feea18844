/*
 * Drives the notification command service through a fake app with one window labelled "main".
 * call_service returns whether the command was handled and answered, whether it succeeded, and the
 * value returned. The fake notifier records each notification shown, can be set to fail, and keeps
 * the click handler so a test can invoke it. Tests cover permission answers, the command names
 * that show a notification, sound and body defaults, argument errors, empty listings, commands
 * left unhandled, and the injected page script.
 */
#include "lib/notification_service.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/notifications.h"
#include "platform/names.h"
#include "support/fake_app.h"
#include "support/service_calls.h"

namespace tavrin {
namespace {

using nlohmann::json;
using testing::call_service;
using testing::FakeApp;
using testing::ServiceAnswer;

class NotificationServiceTest : public ::testing::Test {
 protected:
  // The fixture is rebuilt for each test, so every test starts with a fresh app, notifier record
  // and main window.
  void SetUp() override {
    platform::WindowSpec spec;
    spec.label = "main";
    main_ = *app_.create_window(spec);
  }
  // Sends the command as if from the main window. Arguments default to an empty object, or can be
  // a raw byte payload.
  ServiceAnswer call(std::string command, std::variant<json, platform::Bytes> args = json::object()) {
    return call_service(service_, app_, std::move(command), std::move(args), main_);
  }

  FakeApp app_;
  NotificationService service_;
  std::shared_ptr<platform::Window> main_;
};

// Each permission query succeeds. The first answers true and the others answer the text "granted".
TEST_F(NotificationServiceTest, permission_questions_are_granted) {
  const std::pair<const char*, json> cases[] = {
      {"is_permission_granted", true},
      {"request_permission", "granted"},
      {"permission_state", "granted"},
      {"check_permissions", "granted"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const auto answer = call(command);
    ASSERT_TRUE(answer.handled);
    ASSERT_TRUE(answer.answered);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, expected);
  }
}

// The bare name, the "show" alias and the plugin-prefixed name all show the notification and
// answer null. An extra tag argument is not refused, and the message sound is set by default.
TEST_F(NotificationServiceTest, notify_and_show_hand_the_notification_over_with_the_message_sound) {
  for (const char* command : {"notify", "show", "plugin:notification|notify"}) {
    SCOPED_TRACE(command);
    // The record is cleared on each pass so that exactly one entry is expected.
    app_.notifier_.shown.clear();
    const auto answer = call(command, json{{"title", "Nouveau message"}, {"body", "De Claire"}, {"tag", 7}});
    ASSERT_TRUE(answer.handled);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    ASSERT_EQ(app_.notifier_.shown.size(), 1u);
    EXPECT_EQ(app_.notifier_.shown[0].title, "Nouveau message");
    EXPECT_EQ(app_.notifier_.shown[0].body, "De Claire");
    EXPECT_EQ(app_.notifier_.shown[0].sound, std::optional<std::string>(kNotificationSound));
  }
}

// The shown notification keeps a click handler. Calling it un-minimizes, shows and focuses the
// main window, in that order.
TEST_F(NotificationServiceTest, a_click_on_a_page_notification_brings_main_forward) {
  ASSERT_TRUE(call("notify", json{{"title", "Nouveau message"}}).ok);
  ASSERT_EQ(app_.notifier_.shown.size(), 1u);
  ASSERT_TRUE(app_.notifier_.shown[0].clicked);
  auto& main = static_cast<testing::FakeWindow&>(*main_);
  // Actions are cleared first, so only the click's effects are compared.
  main.actions.clear();
  app_.notifier_.shown[0].clicked();
  EXPECT_EQ(main.actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Only silent set to true removes the sound; false and null both keep it. A missing or null body
// becomes empty text.
TEST_F(NotificationServiceTest, silent_decides_the_sound_and_body_defaults_to_empty) {
  struct Case {
    const char* name;
    json args;
    std::string body;
    bool sound;
  };
  const Case cases[] = {
      {"silent_true_plays_nothing", {{"title", "T"}, {"body", "B"}, {"silent", true}}, "B", false},
      {"silent_false_plays_the_sound", {{"title", "T"}, {"silent", false}}, "", true},
      {"silent_null_plays_the_sound", {{"title", "T"}, {"silent", nullptr}}, "", true},
      {"body_null_is_empty", {{"title", "T"}, {"body", nullptr}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.notifier_.shown.clear();
    const auto answer = call("notify", c.args);
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(app_.notifier_.shown.size(), 1u);
    EXPECT_EQ(app_.notifier_.shown[0].body, c.body);
    EXPECT_EQ(app_.notifier_.shown[0].sound.has_value(), c.sound);
  }
}

// Each refusal names the failing key and the command. A payload that is not an object, or is raw
// bytes, is reported against `title`. No refused call reaches the notifier.
TEST_F(NotificationServiceTest, unreadable_arguments_are_refused_with_their_reason_and_nothing_is_shown) {
  struct Case {
    const char* name;
    std::variant<json, platform::Bytes> args;
    std::string error;
  };
  const Case cases[] = {
      {"no_title", json{{"body", "B"}},
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"title_not_text", json{{"title", 5}},
       "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"},
      {"body_not_text", json{{"title", "T"}, {"body", false}},
       "invalid args `body` for command `notify`: invalid type: boolean `false`, expected a string"},
      {"silent_not_boolean", json{{"title", "T"}, {"silent", "yes"}},
       "invalid args `silent` for command `notify`: invalid type: string \"yes\", expected a boolean"},
      {"arguments_not_an_object", json("T"),
       "invalid args `title` for command `notify`: invalid type: string \"T\", expected a map"},
      {"raw_bytes", platform::Bytes{1, 2},
       "invalid args `title` for command `notify`: command notify expected a value for key title but the IPC call "
       "used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("notify", c.args);
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(app_.notifier_.shown.empty());
}

// The notifier's error text is returned unchanged as the failed answer's value.
TEST_F(NotificationServiceTest, notifier_failure_is_the_answer) {
  app_.notifier_.fail = "org.freedesktop.DBus.Error.ServiceUnknown: no notification daemon";
  const auto answer = call("notify", json{{"title", "T"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "org.freedesktop.DBus.Error.ServiceUnknown: no notification daemon");
}

// Listings answer an empty array. cancel answers null for a sequence of ids and refuses anything
// else with the usual argument error.
TEST_F(NotificationServiceTest, listings_are_empty_and_cancelling_finds_nothing_pending) {
  for (const char* command : {"get_active", "get_pending", "list_channels"}) {
    SCOPED_TRACE(command);
    const auto answer = call(command);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json::array());
  }
  EXPECT_EQ(call("cancel", json{{"notifications", {1, 2}}}).value, nullptr);
  const auto bad = call("cancel", json{{"notifications", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `notifications` for command `cancel`: invalid type: integer `1`, expected a sequence");
}

// Commands outside the service get neither handled nor answered, which leaves the reply to a
// not-found answer. Names are matched case-sensitively, as "Notify" shows.
TEST_F(NotificationServiceTest, commands_it_cannot_honour_are_left_to_the_not_found_answer) {
  for (const char* command : {"create_channel", "delete_channel", "register_action_types", "register_listener",
                              "remove_listener", "remove_active", "batch", "Notify", "open_url"}) {
    SCOPED_TRACE(command);
    const auto answer = call(command, json{{"title", "T"}});
    EXPECT_FALSE(answer.handled);
    EXPECT_FALSE(answer.answered);
  }
  EXPECT_TRUE(app_.notifier_.shown.empty());
}

// The shim must be balanced and wrapped in a function invoked at once. It must mention the bridge
// global, the three plugin commands in single quotes and 'Notification'.
TEST(NotificationShimScript, is_a_complete_script_calling_the_service_through_the_bridge) {
  const std::string js = notification_shim_script();
  EXPECT_EQ(testing::js_structure_error(js), std::nullopt);
  EXPECT_TRUE(js.starts_with("(function () {"));
  EXPECT_TRUE(js.ends_with("})();\n"));
  EXPECT_NE(js.find(platform::names::kBridgeGlobal), std::string::npos);
  for (const char* key : {"'plugin:notification|is_permission_granted'", "'plugin:notification|request_permission'",
                          "'plugin:notification|notify'"})
    EXPECT_NE(js.find(key), std::string::npos) << key;
  EXPECT_NE(js.find("'Notification'"), std::string::npos);
}

// The checker ignores brackets inside strings, template literals and comments. It reports unclosed
// or mismatched brackets, an open string and an open block comment.
TEST(JsStructureCheck, finds_what_breaks_a_script) {
  EXPECT_EQ(testing::js_structure_error("f('(', \"[\", `{`); // )\n/* ] */ g([{}]);"), std::nullopt);
  EXPECT_NE(testing::js_structure_error("f(a;"), std::nullopt);
  EXPECT_NE(testing::js_structure_error("f(a]);"), std::nullopt);
  EXPECT_NE(testing::js_structure_error("f('a);"), std::nullopt);
  EXPECT_NE(testing::js_structure_error("f(a); /* b"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
