/*
 * Checks the path from a page's notification request to a shown notification.
 * read_desktop_notification turns a JSON object or array into title, body, url and a sound flag.
 * clean_notification_text trims white space and cuts to a count of Unicode scalar values.
 * make_notification applies those cuts, the default texts and the sound choice, and escape_markup
 * escapes markup characters. notify_desktop gives the result to the fake notifier and reports
 * later through a callback, which the fixture stores in a shared optional so a test can tell
 * whether it has run yet.
 */
#include "lib/notifications.h"
#include "support/markup.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_app.h"

namespace tavrin {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeWindow;

// Zero repetitions give an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Objects need title and body. url defaults to empty and sound to true, other members are ignored
// whatever their case or kind, and a repeated member keeps its last value. Arrays give the same
// fields by position and hold two to four elements.
TEST(DesktopNotificationReader, reads_objects_and_arrays_of_two_to_four_fields) {
  struct Case {
    const char* name;
    const char* json_text;
    DesktopNotification expected;
  };
  const Case cases[] = {
      {"object_minimal", R"({"title":"T","body":"B"})", {"T", "B", "", true}},
      {"object_full", R"({"title":"T","body":"B","url":"/x","sound":false})", {"T", "B", "/x", false}},
      {"object_other_members_ignored_whatever_their_kind",
       R"({"title":"T","body":"B","Title":null,"icon":[1],"zzz":{}})", {"T", "B", "", true}},
      {"object_repeated_member_keeps_last", R"({"title":"old","title":"new","body":"B"})", {"new", "B", "", true}},
      {"array_title_body", R"(["T","B"])", {"T", "B", "", true}},
      {"array_with_url", R"(["T","B","/u"])", {"T", "B", "/u", true}},
      {"array_with_sound", R"(["T","B","/u",false])", {"T", "B", "/u", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_desktop_notification(json::parse(c.json_text));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->title, c.expected.title);
    EXPECT_EQ(read->body, c.expected.body);
    EXPECT_EQ(read->url, c.expected.url);
    EXPECT_EQ(read->sound, c.expected.sound);
  }
}

// In an object, each known member that is present is type-checked in name order (body, sound,
// title, url) before missing ones are reported. So {"body":2.5} fails on the body type rather than
// the missing title. A null url is a type error, not the default. Array elements are read in
// order, and a missing one reports the length against 4 elements. A fifth element is refused only
// after the fourth passes its type check.
TEST(DesktopNotificationReader, every_refusal_has_its_message) {
  const std::string length4 = "struct DesktopNotification with 4 elements";
  struct Case {
    const char* name;
    const char* json_text;
    std::string error;
  };
  const Case cases[] = {
      {"missing_title", R"({"body":"B"})", "missing field `title`"},
      {"missing_body", R"({"title":"T"})", "missing field `body`"},
      {"missing_both_reports_title", "{}", "missing field `title`"},
      {"url_null", R"({"title":"T","body":"B","url":null})", "invalid type: null, expected a string"},
      {"title_number", R"({"title":5,"body":"B"})", "invalid type: integer `5`, expected a string"},
      {"body_array", R"({"title":"T","body":["B"]})", "invalid type: sequence, expected a string"},
      {"sound_string", R"({"title":"T","body":"B","sound":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"sound_number", R"({"title":"T","body":"B","sound":1})", "invalid type: integer `1`, expected a boolean"},
      // Members are checked in name order before the missing-field checks.
      {"body_type_beats_missing_title", R"({"body":2.5})", "invalid type: floating point `2.5`, expected a string"},
      {"sound_sorts_before_title", R"({"title":5,"sound":"yes","body":"B"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"body_sorts_before_url", R"({"url":1,"body":false,"title":"T"})",
       "invalid type: boolean `false`, expected a string"},
      {"empty_array", "[]", "invalid length 0, expected " + length4},
      {"title_only_array", R"(["T"])", "invalid length 1, expected " + length4},
      {"array_title_not_string", R"([1])", "invalid type: integer `1`, expected a string"},
      {"array_body_not_string", R"(["T",null])", "invalid type: null, expected a string"},
      {"array_url_not_string", R"(["T","B",true])", "invalid type: boolean `true`, expected a string"},
      {"array_sound_not_boolean", R"(["T","B","/u","yes"])", R"(invalid type: string "yes", expected a boolean)"},
      {"five_elements", R"(["T","B","/u",true,0])", "invalid length 5, expected fewer elements in array"},
      {"five_elements_bad_sound_first", R"(["T","B","/u",0,0])", "invalid type: integer `0`, expected a boolean"},
      {"string_payload", R"("bonjour")", R"(invalid type: string "bonjour", expected struct DesktopNotification)"},
      {"null_payload", "null", "invalid type: null, expected struct DesktopNotification"},
      {"boolean_payload", "true", "invalid type: boolean `true`, expected struct DesktopNotification"},
      {"number_payload", "-3", "invalid type: integer `-3`, expected struct DesktopNotification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_desktop_notification(json::parse(c.json_text));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// The limits count Unicode scalar values, not bytes or graphemes, so a cut can land inside a
// grapheme. A combining accent at position 121 is dropped and leaves a bare "e". A five-scalar
// family emoji after 117 letters keeps three scalars: man, joiner, woman. Trimming uses the
// White_Space set at both ends before counting. Text is not trimmed again after a cut, so a space
// or no-break space at the limit stays.
TEST(NotificationText, trims_white_space_and_counts_scalar_values) {
  const std::string e_acute = "\xC3\xA9";           // U+00E9, one scalar
  const std::string e_combining = "e\xCC\x81";      // e + U+0301, two scalars
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 5 scalars
  const std::string zwsp = "\xE2\x80\x8B";          // U+200B is not White_Space
  const std::string all_white =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"120_kept_whole", repeat("a", 120), 120, repeat("a", 120)},
      {"121_cut_to_120", repeat("a", 121), 120, repeat("a", 120)},
      {"240_body_kept_whole", repeat("b", 240), 240, repeat("b", 240)},
      {"241_body_cut", repeat("b", 241), 240, repeat("b", 240)},
      {"surrounding_white_space_removed_before_counting", "  \t" + repeat("a", 120) + "\n ", 120, repeat("a", 120)},
      {"trailing_space_after_cut_kept", repeat("a", 119) + " tail", 120, repeat("a", 119) + " "},
      {"inner_white_space_kept", " a \t b ", 120, "a \t b"},
      {"every_white_space_code_point_trimmed", all_white + "x" + all_white, 120, "x"},
      {"only_white_space_is_empty", all_white, 120, ""},
      {"zero_width_spaces_are_not_blank", zwsp + zwsp, 120, zwsp + zwsp},
      {"precomposed_accent_counts_once", repeat(e_acute, 121), 120, repeat(e_acute, 120)},
      {"combining_accent_counts_twice", repeat(e_combining, 61), 120, repeat(e_combining, 60)},
      {"combining_accent_split_at_limit", repeat("a", 119) + e_combining, 120, repeat("a", 119) + "e"},
      {"emoji_sequence_counts_each_scalar", repeat("a", 117) + family, 120,
       repeat("a", 117) + "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
      {"no_break_space_at_cut_kept", repeat("a", 119) + "\xC2\xA0" + "z", 120, repeat("a", 119) + "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_notification_text(c.input, c.limit), c.expected);
  }
}

// Malformed bytes never make the cut read past the end. An incomplete four-byte sequence is
// returned as it is, a partial sequence beyond the limit is dropped, and an invalid byte is kept
// while the spaces around it are trimmed.
TEST(NotificationText, malformed_bytes_never_overrun_the_text) {
  EXPECT_EQ(clean_notification_text("\xF0\x9F", 120), "\xF0\x9F");
  EXPECT_EQ(clean_notification_text("ab\xE2", 2), "ab");
  EXPECT_EQ(clean_notification_text(" \xFF ", 120), "\xFF");
}

// Texts that are blank after trimming are replaced by fixed defaults. A true sound flag selects
// the message sound name and false gives none. Long texts are cut to 120 for the title and 240 for
// the body.
TEST(MakeNotification, defaults_replace_empty_texts_and_sound_follows_the_flag) {
  auto n = make_notification({" \n\t", "", "", true});
  EXPECT_EQ(n.title, "Tavrin");
  EXPECT_EQ(n.body, "Nouvelle activité dans Tavrin.");
  EXPECT_EQ(n.sound, std::optional<std::string>("message-new-instant"));

  n = make_notification({" Appel ", " de Léa ", "https://ignored.example/", false});
  EXPECT_EQ(n.title, "Appel");
  EXPECT_EQ(n.body, "de Léa");
  EXPECT_EQ(n.sound, std::nullopt);

  n = make_notification({repeat("t", 200), repeat("b", 300), "", true});
  EXPECT_EQ(n.title, repeat("t", 120));
  EXPECT_EQ(n.body, repeat("b", 240));
}

// Each text ends at its first NUL byte before trimming and defaults apply. "  \0  x" keeps two
// spaces, which trim to empty and fall back to the default. "Appel\0caché" keeps only "Appel".
TEST(MakeNotification, a_text_that_ends_at_a_nul_ends_there_before_the_default_applies) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string title;
    std::string shown;
  };
  const Row rows[] = {
      {"only_nul", "\0"s, "Tavrin"},
      {"nul_after_blanks", "  \0  x"s, "Tavrin"},
      {"text_then_nul", "Appel\0caché"s, "Appel"},
      {"no_nul", "Appel"s, "Appel"},
  };
  for (const auto& row : rows) {
    const auto n = make_notification({row.title, row.title, "", true});
    EXPECT_EQ(n.title, row.shown) << row.name;
    // The body falls back to its own default where the title falls back to its default.
    EXPECT_EQ(n.body, row.shown == "Tavrin" ? std::string(kDefaultBody) : row.shown) << row.name;
  }
}

// Only <, > and & become entities; quotes and apostrophes stay. An existing entity is escaped
// again, so "&amp;" becomes "&amp;amp;".
TEST(EscapeMarkup, only_the_three_markup_characters_become_entities) {
  EXPECT_EQ(escape_markup("<a href=\"x\">lien</a> & <b>gras</b> 'é'"),
            "&lt;a href=\"x\"&gt;lien&lt;/a&gt; &amp; &lt;b&gt;gras&lt;/b&gt; 'é'");
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_markup(""), "");
}

class NotifyDesktop : public ::testing::Test {
 protected:
  // Creates the main window on the fixture's app and returns it as the fake type, which gives
  // access to its focus flags and recorded actions.
  std::shared_ptr<FakeWindow> main_window() {
    return std::static_pointer_cast<FakeWindow>(app.create_window(platform::WindowSpec{.label = "main"}).value());
  }
  // Calls notify_desktop and returns what it reported, when it has.
  static std::shared_ptr<std::optional<Result<void>>> notify(FakeApp& on, std::shared_ptr<FakeWindow> caller,
                                                              const DesktopNotification& request) {
    // The optional is shared with the callback, so it outlives the call. It stays empty until
    // notify_desktop reports.
    auto outcome = std::make_shared<std::optional<Result<void>>>();
    notify_desktop(on, std::move(caller), request, [outcome](Result<void> r) { *outcome = std::move(r); });
    return outcome;
  }
  FakeApp app;
};

// With hold set, the notifier keeps requests pending until reply is called, and each reply settles
// the oldest one. The first request fails, its error is reported and no attention is asked for.
// Only when the second succeeds is attention requested for the unfocused window.
TEST_F(NotifyDesktop, waits_for_the_desktop_before_asking_attention_and_answering) {
  auto main = main_window();
  main->focused = false;
  app.notifier_.hold = true;
  auto first = notify(app, main, {"T", "B", "", true});
  auto second = notify(app, main, {"U", "C", "", true});
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(main->actions.empty());
  app.notifier_.reply(fail("org.freedesktop.DBus.Error.NoReply: timed out"));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->error(), "org.freedesktop.DBus.Error.NoReply: timed out");
  EXPECT_TRUE(main->actions.empty());
  EXPECT_FALSE(second->has_value());
  app.notifier_.reply();
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->has_value());
  EXPECT_EQ(main->actions, std::vector<std::string>{"attention"});
}

// Without hold, the callback has already run when notify returns. A focused window records no
// action.
TEST_F(NotifyDesktop, focused_window_gets_no_attention_request) {
  auto main = main_window();
  main->focused = true;
  auto outcome = notify(app, main, {"T", "B", "", true});
  ASSERT_TRUE(outcome->has_value() && (*outcome)->has_value());
  ASSERT_EQ(app.notifier_.shown.size(), 1u);
  EXPECT_EQ(app.notifier_.shown[0].title, "T");
  EXPECT_EQ(main->actions, std::vector<std::string>{});
}

// Attention is requested for an unfocused window and also when the focus query fails, even though
// focused is true. A refused attention request is still recorded, and the report stays a success.
TEST_F(NotifyDesktop, unfocused_or_unknown_focus_requests_attention_and_ignores_its_failure) {
  struct Case {
    const char* name;
    bool focused;
    std::optional<std::string> focus_failure;
    std::optional<std::string> attention_failure;
  };
  const Case cases[] = {
      {"not_focused", false, std::nullopt, std::nullopt},
      {"focus_query_fails", true, "no display", std::nullopt},
      {"attention_request_fails", false, std::nullopt, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and window per case keep the shown list and actions apart between cases.
    FakeApp fresh;
    auto main = std::static_pointer_cast<FakeWindow>(fresh.create_window({.label = "main"}).value());
    main->focused = c.focused;
    main->fail_focus_query = c.focus_failure;
    main->fail_attention = c.attention_failure;
    auto outcome = notify(fresh, main, {"T", "B", "", false});
    EXPECT_TRUE(outcome->has_value() && (*outcome)->has_value());
    EXPECT_EQ(fresh.notifier_.shown.size(), 1u);
    EXPECT_EQ(main->actions, std::vector<std::string>{"attention"});
  }
}

// A click restores, shows and focuses the hidden, minimized window. It navigates nowhere, although
// the request carried a url.
TEST_F(NotifyDesktop, a_click_brings_main_forward_without_opening_the_url) {
  auto main = main_window();
  main->visible = false;
  main->minimized = true;
  (void)notify(app, main, {"Nouvel appel", "B", "https://tavrin.fr/calls/7", true});
  ASSERT_EQ(app.notifier_.shown.size(), 1u);
  ASSERT_TRUE(app.notifier_.shown[0].clicked);
  main->actions.clear();
  app.notifier_.shown[0].clicked();
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(main->view.navigations.empty());
}

// A notifier failure becomes the reported error, and the unfocused window gets no attention
// request.
TEST_F(NotifyDesktop, notifier_failure_is_the_error_and_skips_attention) {
  auto main = main_window();
  main->focused = false;
  app.notifier_.fail = "org.freedesktop.DBus.Error.ServiceUnknown: no daemon";
  const auto result = notify(app, main, {"T", "B", "", true});
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE((*result)->has_value());
  EXPECT_EQ((*result)->error(), "org.freedesktop.DBus.Error.ServiceUnknown: no daemon");
  EXPECT_TRUE(main->actions.empty());
}

}  // namespace
}  // namespace tavrin
