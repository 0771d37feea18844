/*
 * Tests the opener service, which handles the `open_url` and `reveal_item_in_dir` page commands
 * and leaves every other command to someone else. Each call goes through `call_service` with the
 * fixture's "main" window as the caller. The test then reads what reached the desktop from the
 * FakeApp's opener and file manager records. URLs are checked against the "opener" scope of a
 * CommandAuthority. The service is either given one built by `authority_with_opener_scope` or the
 * program's own from `build_command_authority`. The file also checks `file_uri` escaping and the
 * injected external link script.
 */
#include "lib/opener_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/capabilities.h"
#include "platform/names.h"
#include "support/fake_app.h"
#include "support/service_calls.h"

namespace tavrin {
namespace {

using nlohmann::json;
using testing::call_service;
using testing::FakeApp;
using testing::ServiceAnswer;

// Everything in the authority is empty except the single "opener" scope, so these tests exercise
// URL glob matching and nothing else.
std::shared_ptr<const platform::CommandAuthority> authority_with_opener_scope(platform::Scope scope) {
  std::map<std::string, platform::Scope, std::less<>> scopes;
  scopes.emplace("opener", std::move(scope));
  return std::make_shared<const platform::CommandAuthority>(
      std::map<std::string, platform::PermissionManifest, std::less<>>{}, platform::CommandAuthority::RuleTable{},
      platform::CommandAuthority::RuleTable{}, std::map<std::uint64_t, platform::Scope>{}, std::move(scopes));
}

// Four allow globs and an empty deny list, so any URL that matches none of these patterns is
// refused.
platform::Scope default_urls() {
  return {{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}};
}

class OpenerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowSpec spec;
    spec.label = "main";
    main_ = *app_.create_window(spec);
  }
  ServiceAnswer call(OpenerService& service, std::string command, json args) {
    return call_service(service, app_, std::move(command), std::move(args), main_);
  }

  FakeApp app_;
  std::shared_ptr<platform::Window> main_;
  // Built from `default_urls`, so the shared service allows only the mailto, tel, http and https
  // globs.
  OpenerService service_{authority_with_opener_scope(default_urls())};
};

TEST_F(OpenerServiceTest, open_url_in_scope_reaches_the_desktop_handler) {
  for (const char* url : {"https://tavrin.fr/aide", "http://example.com", "mailto:cabinet@example.com?subject=Bonjour",
                          "tel:+33123456789"}) {
    SCOPED_TRACE(url);
    // The record is cleared on each pass, so the check below proves that this URL alone reached
    // the handler, exactly once.
    app_.opener_.opened.clear();
    // A null `with` is accepted as if the key were absent, and a successful open answers with a
    // null value.
    const auto answer = call(service_, "open_url", {{"url", url}, {"with", nullptr}});
    ASSERT_TRUE(answer.handled);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(app_.opener_.opened, std::vector<std::string>{url});
  }
}

TEST_F(OpenerServiceTest, open_url_outside_the_scope_is_refused_and_opens_nothing) {
  struct Case {
    const char* name;
    std::string url;
  };
  // The cases cover other schemes, an upper-case scheme (the glob match is case-sensitive), a
  // missing "//", an empty URL, and a line feed, space or NUL after an allowed prefix. The NUL
  // case gives length 20: 18 visible characters, then the NUL, then "x". This keeps the bytes
  // after the NUL in the URL.
  const Case cases[] = {
      {"file", "file:///etc/passwd"},
      {"javascript", "javascript:alert(1)"},
      {"ftp", "ftp://x"},
      {"data", "data:text/html,<b>x</b>"},
      {"custom_scheme", "tavrin://auth?code=x"},
      {"scheme_in_capitals_is_not_the_glob", "HTTPS://tavrin.fr"},
      {"scheme_without_slashes", "https:tavrin.fr"},
      {"empty", ""},
      {"line_feed_inside", "https://tavrin.fr/\nfile:///etc/passwd"},
      {"space_inside", "https://tavrin.fr/a b"},
      {"nul_inside", std::string("https://tavrin.fr/\0x", 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(service_, "open_url", {{"url", c.url}});
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    // The refusal text echoes the URL exactly as it was given.
    EXPECT_EQ(answer.value, "Not allowed to open url " + c.url);
  }
  EXPECT_TRUE(app_.opener_.opened.empty());
}

// A URL matching both an allow glob and a deny glob is refused, so deny wins. A null authority
// refuses every URL.
TEST_F(OpenerServiceTest, a_denied_glob_wins_and_no_scope_allows_nothing) {
  platform::Scope scope = default_urls();
  scope.deny.push_back({{"url", "https://evil.example/*"}});
  OpenerService denying(authority_with_opener_scope(scope));
  EXPECT_FALSE(call(denying, "open_url", {{"url", "https://evil.example/x"}}).ok);
  EXPECT_TRUE(call(denying, "open_url", {{"url", "https://good.example/x"}}).ok);

  OpenerService without_authority(nullptr);
  EXPECT_EQ(call(without_authority, "open_url", {{"url", "https://tavrin.fr"}}).value,
            "Not allowed to open url https://tavrin.fr");
  // Of the three calls, only the one allowed URL reached the opener.
  EXPECT_EQ(app_.opener_.opened, std::vector<std::string>{"https://good.example/x"});
}

// The program's real authority must carry the same default scope: mailto opens, while a file URL
// is refused before it reaches the opener.
TEST_F(OpenerServiceTest, the_programs_authority_holds_the_default_url_scope) {
  auto authority = build_command_authority();
  ASSERT_TRUE(authority.has_value()) << authority.error();
  OpenerService service(*authority);
  EXPECT_TRUE(call(service, "open_url", {{"url", "mailto:a@b.fr"}}).ok);
  EXPECT_FALSE(call(service, "open_url", {{"url", "file:///etc/passwd"}}).ok);
  EXPECT_EQ(app_.opener_.opened, std::vector<std::string>{"mailto:a@b.fr"});
}

// Argument errors name the key and the command. Any string `with` is refused even when the URL is
// in scope. No case reaches the opener.
TEST_F(OpenerServiceTest, open_url_argument_errors_and_opener_failure_are_answered) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"no_url", json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"url_not_text", {{"url", 3}}, "invalid args `url` for command `open_url`: invalid type: integer `3`, expected a string"},
      {"with_a_program", {{"url", "https://tavrin.fr"}, {"with", "firefox"}},
       "Opening with `firefox` is not supported; leave out `with` to use the default handler"},
      {"with_not_text", {{"url", "https://tavrin.fr"}, {"with", 1}},
       "invalid args `with` for command `open_url`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(service_, "open_url", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(app_.opener_.opened.empty());

  // A launch failure in the opener is passed back verbatim as the answer value.
  app_.opener_.fail = "Failed to launch the default handler";
  EXPECT_EQ(call(service_, "open_url", {{"url", "https://tavrin.fr"}}).value, "Failed to launch the default handler");
}

// The temporary directory holds two files whose names contain a non-ASCII letter, a space and '#',
// so the URI escaping of revealed paths is exercised.
class RevealTest : public OpenerServiceTest {
 protected:
  void SetUp() override {
    OpenerServiceTest::SetUp();
    // `mkdtemp` rewrites the trailing X's in place, so afterwards `pattern` holds the path of the
    // directory it created.
    char pattern[] = "/tmp/opener-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/relevé 2024.pdf") << "x";
    std::ofstream(dir_ + "/b#1.txt") << "x";
  }
  // The directory and both files are removed after each test, whether it passed or failed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Both `path` and a `paths` list are accepted, and each call yields one entry of file URIs. "é"
// becomes %C3%A9, a space %20 and '#' %23. The directory itself appears without a trailing slash.
TEST_F(RevealTest, existing_items_are_shown_in_the_file_manager_as_file_uris) {
  auto answer = call(service_, "reveal_item_in_dir", {{"path", dir_ + "/relevé 2024.pdf"}});
  EXPECT_TRUE(answer.ok) << answer.value;
  answer = call(service_, "reveal_item_in_dir", {{"paths", {dir_ + "/b#1.txt", dir_}}});
  EXPECT_TRUE(answer.ok) << answer.value;
  const std::string base = "file://" + dir_;
  ASSERT_EQ(app_.file_manager_.shown.size(), 2u);
  EXPECT_EQ(app_.file_manager_.shown[0], std::vector<std::string>{base + "/relev%C3%A9%202024.pdf"});
  EXPECT_EQ(app_.file_manager_.shown[1], (std::vector<std::string>{base + "/b%231.txt", base}));
}

// Every path is checked before anything is shown. One missing entry in a list refuses the whole
// call, and a relative or empty path is refused before the existence check.
TEST_F(RevealTest, missing_relative_or_unreadable_paths_are_refused_and_nothing_is_shown) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"missing_file", {{"path", dir_ + "/absent.txt"}}, "Path does not exist: " + dir_ + "/absent.txt"},
      {"one_of_several_missing", {{"paths", {dir_, dir_ + "/absent"}}}, "Path does not exist: " + dir_ + "/absent"},
      {"relative", {{"path", "relevé 2024.pdf"}}, "Path is not absolute: relevé 2024.pdf"},
      {"empty", {{"path", ""}}, "Path is not absolute: "},
      {"no_path", json::object(),
       "invalid args `path` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key path"},
      {"no_paths_in_list", {{"paths", json::array()}},
       "invalid args `paths` for command `reveal_item_in_dir`: invalid length 0, expected at least one path"},
      {"paths_not_a_list", {{"paths", dir_}},
       "invalid args `paths` for command `reveal_item_in_dir`: invalid type: string \"" + dir_ +
           "\", expected a sequence"},
      {"path_not_text", {{"paths", {7}}},
       "invalid args `paths` for command `reveal_item_in_dir`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(service_, "reveal_item_in_dir", c.args);
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(app_.file_manager_.shown.empty());

  // A failure from the file manager is passed back as the answer text.
  app_.file_manager_.fail = "org.freedesktop.DBus.Error.ServiceUnknown";
  EXPECT_EQ(call(service_, "reveal_item_in_dir", {{"path", dir_}}).value, "org.freedesktop.DBus.Error.ServiceUnknown");
}

// Unknown names, including `open_path` and an upper-case spelling, are neither handled nor
// answered, so the dispatcher can try other services.
TEST_F(OpenerServiceTest, open_path_and_unknown_commands_are_not_served) {
  for (const char* command : {"open_path", "OPEN_URL", "notify"}) {
    SCOPED_TRACE(command);
    const auto answer = call(service_, command, {{"url", "https://tavrin.fr"}, {"path", "/"}});
    EXPECT_FALSE(answer.handled);
    EXPECT_FALSE(answer.answered);
  }
  EXPECT_TRUE(app_.opener_.opened.empty());
}

// Unreserved bytes and '/' stay as they are, and everything else is escaped byte by byte: space
// %20, '%' %25, '?' %3F, '#' %23, "é" %C3%A9.
TEST(FileUri, escapes_every_byte_but_unreserved_ones_and_slashes) {
  EXPECT_EQ(file_uri("/home/a-b_c.d~e/F9"), "file:///home/a-b_c.d~e/F9");
  EXPECT_EQ(file_uri("/x y/%/?#/é"), "file:///x%20y/%25/%3F%23/%C3%A9");
}

// The script must be a structurally complete self-invoking function. It must name the bridge
// global and the `plugin:opener|open_url` command, list the four schemes, and add its click
// listener with `true`, meaning the capture phase.
TEST(ExternalLinkScript, is_a_complete_script_asking_the_opener_for_external_links) {
  const std::string js = external_link_script();
  EXPECT_EQ(testing::js_structure_error(js), std::nullopt);
  EXPECT_TRUE(js.starts_with("(function () {"));
  EXPECT_TRUE(js.ends_with("})();\n"));
  EXPECT_NE(js.find(platform::names::kBridgeGlobal), std::string::npos);
  EXPECT_NE(js.find("'plugin:opener|open_url'"), std::string::npos);
  EXPECT_NE(js.find("['http:', 'https:', 'mailto:', 'tel:']"), std::string::npos);
  EXPECT_NE(js.find("addEventListener('click', onClick, true)"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
