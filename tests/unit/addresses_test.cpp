/*
 * Checks how the desktop origin is chosen from the run-time setting, how app addresses are built
 * on it, how the main window is brought forward and which links go to the system opener.
 * ScopedOrigin sets the setting, or clears it with nullopt, and desktop_origin reads it on each
 * call, so a test can change it midway. Every fallback case compares against kBuiltIn, the build's
 * origin. The FocusMain fixture starts with the setting cleared and a hidden, minimised, unfocused
 * main window, so every step focus_main takes shows in the fake window's records.
 */
#include "support/scoped_origin.h"
#include "lib/addresses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "build_settings.h"
#include "support/fake_app.h"

namespace tavrin {
namespace {

using testing::ScopedOrigin;

// Expected result whenever the setting is absent or unusable, and the base for app addresses while
// the setting is cleared.
const std::string kBuiltIn = build::kOrigin;

// One row of the origin table: value is what the setting holds, with nullopt meaning unset, and
// expected is the origin desktop_origin must return.
struct OriginCase {
  const char* name;
  std::optional<std::string> value;
  std::string expected;
};

class DesktopOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(DesktopOrigin, gives_the_origin_of_an_http_or_https_value_else_the_built_in_one) {
  ScopedOrigin env(GetParam().value);
  EXPECT_EQ(desktop_origin(), GetParam().expected);
}

// Accepted values keep only the scheme, the lowercased host and a port that is not the scheme's
// default. So https with :443 gives the bare host while http with :8080 keeps its port. Any other
// scheme, text without a scheme, an empty host, a port above 65535 or invalid UTF-8 falls back to
// kBuiltIn.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopOrigin,
    ::testing::Values(
        OriginCase{"unset", std::nullopt, kBuiltIn},
        OriginCase{"plain_https", "https://app.example.test", "https://app.example.test"},
        OriginCase{"path_query_credentials_default_port_dropped",
                   "https://user:pw@App.Example.TEST:443/a/b?q=1#f", "https://app.example.test"},
        OriginCase{"http_default_port_dropped", "http://app.example.test:80/", "http://app.example.test"},
        OriginCase{"other_port_kept", "http://app.example.test:8080/x", "http://app.example.test:8080"},
        OriginCase{"scheme_in_capitals", "HTTPS://app.example.test", "https://app.example.test"},
        OriginCase{"special_scheme_without_slashes", "https:app.example.test", "https://app.example.test"},
        OriginCase{"loopback_ipv4_with_port", "https://127.0.0.1:47443", "https://127.0.0.1:47443"},
        OriginCase{"ipv6_host", "http://[::1]:3000/", "http://[::1]:3000"},
        OriginCase{"international_host_to_ascii", "https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example"},
        OriginCase{"ftp_scheme", "ftp://app.example.test", kBuiltIn},
        OriginCase{"file_scheme", "file:///tmp/x", kBuiltIn},
        OriginCase{"script_scheme", "javascript:alert(1)", kBuiltIn},
        OriginCase{"custom_scheme", "tavrin://auth", kBuiltIn},
        OriginCase{"relative_text", "app.example.test", kBuiltIn},
        OriginCase{"empty", "", kBuiltIn},
        OriginCase{"no_host", "https://", kBuiltIn},
        OriginCase{"bad_port", "https://app.example.test:99999", kBuiltIn},
        OriginCase{"invalid_utf8", "https://app.example.test/\xFF", kBuiltIn}),
    [](const auto& info) { return std::string(info.param.name); });

// desktop_origin must not cache its result: the setting changes twice in one scope, and each call,
// app_url included, reflects the latest value.
TEST(DesktopOriginEnvironment, a_change_of_the_variable_shows_in_the_next_call) {
  ScopedOrigin env("https://one.example.test");
  EXPECT_EQ(desktop_origin(), "https://one.example.test");
  ScopedOrigin::set("http://two.example.test:81");
  EXPECT_EQ(desktop_origin(), "http://two.example.test:81");
  EXPECT_EQ(app_url("/calls").href(), "http://two.example.test:81/calls");
  ScopedOrigin::set(std::nullopt);
  EXPECT_EQ(desktop_origin(), kBuiltIn);
}

// expected_after_origin is appended to whichever origin is in force, so one row serves both
// origins in the loop below.
struct PathCase {
  const char* name;
  std::string path;
  std::string expected_after_origin;
};

class AppUrl : public ::testing::TestWithParam<PathCase> {};

TEST_P(AppUrl, puts_a_usable_path_on_the_origin_and_falls_back_to_the_landing_page) {
  // Each row runs once with the setting cleared and once with a custom origin that has a port, so
  // the path rule is shown not to depend on the origin.
  for (const std::optional<std::string>& origin : {std::optional<std::string>{}, std::optional<std::string>{"https://app.example.test:8443"}}) {
    ScopedOrigin env(origin);
    const std::string base = origin.value_or(kBuiltIn);
    EXPECT_EQ(app_url(GetParam().path).href(), base + GetParam().expected_after_origin)
        << "origin " << base;
  }
}

// Only a path starting with a single slash is kept; an empty, relative, full-URL or double-slash
// path gives the landing page. A space is percent-encoded. A backslash after the first slash turns
// into a second slash of the path, yet the address stays on the origin.
INSTANTIATE_TEST_SUITE_P(
    Table, AppUrl,
    ::testing::Values(PathCase{"plain_path", "/calls", "/calls"},
                      PathCase{"root", "/", "/"},
                      PathCase{"empty", "", "/dashboard?source=desktop"},
                      PathCase{"no_leading_slash", "calls", "/dashboard?source=desktop"},
                      PathCase{"full_url_as_path", "https://evil.test/x", "/dashboard?source=desktop"},
                      PathCase{"double_slash", "//evil.test/x", "/dashboard?source=desktop"},
                      PathCase{"query_and_fragment_kept", "/mails?box=in&x=1#top", "/mails?box=in&x=1#top"},
                      PathCase{"space_escaped_by_the_parser", "/a b", "/a%20b"},
                      PathCase{"backslash_stays_on_the_origin", "/\\evil.test/x", "//evil.test/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the setting cleared the address's origin must equal kBuiltIn exactly, so any port the
// built-in origin carries survives.
TEST(AppUrlOrigin, an_address_built_on_a_built_in_origin_with_a_port_keeps_it) {
  ScopedOrigin env(std::nullopt);
  const Url url = app_url("/tasks");
  EXPECT_EQ(url.origin(), kBuiltIn);
  EXPECT_EQ(url.pathname(), "/tasks");
}

// env_ is declared before app, so the setting is already cleared when the window is made. The
// window then starts hidden, minimised and unfocused, so each step of focus_main can be observed.
class FocusMain : public ::testing::Test {
 protected:
  FocusMain() : env_(std::nullopt) {
    platform::WindowSpec spec;
    spec.label = "main";
    (void)app.create_window(spec);
    main = app.fake_window("main");
    main->visible = false;
    main->minimized = true;
    main->focused = false;
  }
  ScopedOrigin env_;
  testing::FakeApp app;
  testing::FakeWindow* main = nullptr;
};

// The navigation is recorded first, then the three window actions in this order; the address uses
// kBuiltIn because the fixture cleared the setting.
TEST_F(FocusMain, with_a_path_loads_the_address_then_unminimises_shows_and_focuses) {
  focus_main(app, "/nouveautes");
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{kBuiltIn + "/nouveautes"});
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

// With no path the page stays as it is, but the window still comes forward.
TEST_F(FocusMain, without_a_path_keeps_the_page) {
  focus_main(app);
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// A double-slash path gets the same treatment as in the AppUrl table and loads the landing page.
TEST_F(FocusMain, an_unusable_path_loads_the_landing_page) {
  focus_main(app, "//evil.test");
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{kBuiltIn + "/dashboard?source=desktop"});
}

// A navigation error must not stop the window actions that follow it.
TEST_F(FocusMain, a_failed_navigation_still_brings_the_window_forward) {
  main->view.fail_navigate = "load failed";
  focus_main(app, "/calls");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Once main is gone, focus_main must not pick another window in its place, so page-0 records
// neither actions nor navigations.
TEST_F(FocusMain, without_window_main_touches_no_other_window) {
  app.remove_window("main");
  platform::WindowSpec spec;
  spec.label = "page-0";
  (void)app.create_window(spec);
  focus_main(app, "/calls");
  EXPECT_TRUE(app.fake_window("page-0")->actions.empty());
  EXPECT_TRUE(app.fake_window("page-0")->view.navigations.empty());
}

// opened is the exact text the opener must receive, or nullopt when nothing may be opened.
struct ExternalCase {
  const char* name;
  std::string url;
  std::optional<std::string> opened;
};

class OpenExternal : public ::testing::TestWithParam<ExternalCase> {};

// Each row must parse as a URL first; open_external gets the parsed value, not the raw text.
TEST_P(OpenExternal, hands_only_tel_http_https_and_mailto_to_the_opener) {
  testing::FakeApp app;
  const auto url = Url::parse(GetParam().url);
  ASSERT_TRUE(url);
  open_external(app, *url);
  if (GetParam().opened) {
    EXPECT_EQ(app.opener_.opened, std::vector<std::string>{*GetParam().opened});
  } else {
    EXPECT_TRUE(app.opener_.opened.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenExternal,
    ::testing::Values(ExternalCase{"mailto", "mailto:cabinet@example.test?subject=Bonjour",
                                   "mailto:cabinet@example.test?subject=Bonjour"},
                      ExternalCase{"tel", "tel:+33123456789", "tel:+33123456789"},
                      ExternalCase{"https_serialised", "HTTPS://Example.TEST:443/a?b#c", "https://example.test/a?b#c"},
                      ExternalCase{"http", "http://example.test", "http://example.test/"},
                      ExternalCase{"file", "file:///etc/passwd", std::nullopt},
                      ExternalCase{"ftp", "ftp://files.example.test/a", std::nullopt},
                      ExternalCase{"page_script", "javascript:alert(1)", std::nullopt},
                      ExternalCase{"data", "data:text/html,hi", std::nullopt},
                      ExternalCase{"own_scheme", "tavrin://auth?code=x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
