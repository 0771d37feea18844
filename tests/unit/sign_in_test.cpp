/*
 * Tests the sign-in flow. It checks that sign-in requests are recognised by provider, that a
 * SHA-256 challenge is derived from a verifier, and the text of the verifier cookie. It then runs
 * the flow end to end through a fake app. The SignIn fixture owns a PendingSignIn whose clock
 * reads the fixture's now and whose jobs run on threads the fixture joins, so tests control
 * elapsed time and wait for work deterministically. start_browser_sign_in sets the cookie in
 * window main, loads a waiting page and opens the browser. handle_auth_deep_link later validates
 * links, and a valid one loads the redeem page and brings main forward if it arrives within 600
 * seconds of the latest start.
 */
#include "support/scoped_origin.h"
#include "lib/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "lib/addresses.h"
#include "support/fake_app.h"
#include "support/form_urlencoded.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

using testing::ScopedOrigin;

// Matching is case-sensitive and needs '/oauth2/' with both slashes. A path ending in '/oauth2',
// or one containing 'oauth20', does not count.
TEST(OAuth2Segment, is_found_anywhere_in_the_path_byte_for_byte) {
  EXPECT_TRUE(has_oauth2_segment("/common/oauth2/v2.0/authorize"));
  EXPECT_TRUE(has_oauth2_segment("/oauth2/"));
  EXPECT_FALSE(has_oauth2_segment("/oauth2"));
  EXPECT_FALSE(has_oauth2_segment("/OAuth2/authorize"));
  EXPECT_FALSE(has_oauth2_segment("/oauth20_authorize"));
}

struct ProviderCase {
  const char* name;
  std::string url;
  std::optional<Provider> expected;
};

// The origin is passed to recognise_sign_in explicitly, so these cases do not depend on the
// built-in origin.
const std::string kOrigin = "https://app.example.test";

class ProviderRecognition : public ::testing::TestWithParam<ProviderCase> {};

// An empty optional means no provider is expected.
TEST_P(ProviderRecognition, names_the_provider_of_a_sign_in_request) {
  const auto url = Url::parse(GetParam().url);
  ASSERT_TRUE(url) << GetParam().url;
  EXPECT_EQ(recognise_sign_in(*url, kOrigin), GetParam().expected);
}

constexpr auto kMs = Provider::Microsoft;
constexpr auto kGoogle = Provider::Google;
constexpr auto kPasskey = Provider::Passkey;
constexpr std::optional<Provider> kNone;

// On the app's own page, scheme, host, port and path must match exactly. Only the first lancer
// pair counts: its value is percent-decoded but compared case-sensitively, and a '+' decodes to a
// space, so 'google+' fails. On provider pages, the host matches case-insensitively and the path
// case-sensitively, while scheme and port are not checked. A known path on another host, or a
// lookalike host, gives no provider.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderRecognition,
    ::testing::Values(
        // The web application's own sign-in page.
        ProviderCase{"lancer_google", kOrigin + "/connexion-app?lancer=google", kGoogle},
        ProviderCase{"lancer_microsoft", kOrigin + "/connexion-app?lancer=microsoft", kMs},
        ProviderCase{"lancer_passkey_among_other_pairs", kOrigin + "/connexion-app?next=%2F&lancer=passkey", kPasskey},
        ProviderCase{"lancer_value_decoded", kOrigin + "/connexion-app?lancer=go%6Fgle", kGoogle},
        ProviderCase{"lancer_value_in_capitals", kOrigin + "/connexion-app?lancer=Google", kNone},
        ProviderCase{"lancer_name_in_capitals", kOrigin + "/connexion-app?LANCER=google", kNone},
        ProviderCase{"lancer_unknown_value", kOrigin + "/connexion-app?lancer=apple", kNone},
        ProviderCase{"lancer_value_with_space", kOrigin + "/connexion-app?lancer=google+", kNone},
        ProviderCase{"first_of_two_lancer_pairs_decides", kOrigin + "/connexion-app?lancer=google&lancer=apple", kGoogle},
        ProviderCase{"first_of_two_lancer_pairs_refuses", kOrigin + "/connexion-app?lancer=apple&lancer=google", kNone},
        ProviderCase{"no_lancer_pair", kOrigin + "/connexion-app?provider=google", kNone},
        ProviderCase{"path_with_further_slash", kOrigin + "/connexion-app/?lancer=google", kNone},
        ProviderCase{"path_in_other_case", kOrigin + "/Connexion-app?lancer=google", kNone},
        ProviderCase{"other_origin", "https://other.example.test/connexion-app?lancer=google", kNone},
        ProviderCase{"other_port", "https://app.example.test:8443/connexion-app?lancer=google", kNone},
        ProviderCase{"http_instead_of_https", "http://app.example.test/connexion-app?lancer=google", kNone},
        // Identity providers' authorisation pages.
        ProviderCase{"consumer_authorize", "https://login.live.com/oauth20_authorize.srf?client_id=1", kMs},
        ProviderCase{"consumer_host_in_capitals", "https://LOGIN.LIVE.COM/oauth20_authorize.srf", kMs},
        ProviderCase{"consumer_path_in_capitals", "https://login.live.com/OAUTH20_authorize.srf", kNone},
        ProviderCase{"consumer_other_page", "https://login.live.com/login.srf", kNone},
        ProviderCase{"work_authorize", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?x=1", kMs},
        ProviderCase{"work_token_page", "https://login.microsoftonline.com/common/oauth2/v2.0/token", kNone},
        ProviderCase{"work_authorize_without_oauth2", "https://login.microsoftonline.com/common/authorize", kNone},
        ProviderCase{"google_authorize", "https://accounts.google.com/o/oauth2/v2/auth?scope=x", kGoogle},
        ProviderCase{"google_over_http_with_port", "http://accounts.google.com:8080/o/oauth2/auth", kGoogle},
        ProviderCase{"google_without_trailing_slash", "https://accounts.google.com/o/oauth2", kNone},
        ProviderCase{"google_other_page", "https://accounts.google.com/signin/v2/identifier", kNone},
        ProviderCase{"general_oauth2_only", "https://login.microsoft.com/common/oauth2/token", kMs},
        ProviderCase{"general_authorize_only", "https://login.microsoft.com/consumers/authorize", kMs},
        ProviderCase{"general_other_page", "https://login.microsoft.com/logout", kNone},
        ProviderCase{"provider_path_on_other_host", "https://evil.example.test/o/oauth2/auth", kNone},
        ProviderCase{"provider_host_as_prefix", "https://accounts.google.com.evil.test/o/oauth2/auth", kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// A 43-character verifier gives a 43-character challenge, the unpadded base64url length of a
// 32-byte digest.
TEST(Challenge, is_the_s256_transform_of_the_verifier) {
  // Expected value made independently: urlsafe_b64encode(sha256(verifier)) without "=" in Python.
  EXPECT_EQ(challenge_for("dBjftJeZ4CVP-mJ92YXVnFdQ5PM0b7e2a5kRsIy6jVk"), "Lsmb3O7X3Ic_hc5gW1ODVm6MY6h4Rax6cUkjUWXUUzk");
}

// The __Host- prefix requires Secure, Path=/ and no Domain attribute. Max-Age 600 matches the
// 600-second window for completion links.
TEST(VerifierCookie, is_host_only) {
  EXPECT_EQ(verifier_cookie_text("v"), "__Host-tavrin-app-verifier=v; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=600");
}

// A shell with window "main", a PendingSignIn on a clock the test moves, and short-lived
// threads the test joins before it looks.
class SignIn : public ::testing::Test {
 protected:
  // The PendingSignIn gets two hooks: a clock that returns the fixture's now, and a runner that
  // starts one thread per job and keeps it for join. It is managed by the app, since without it
  // nothing starts, as SignInWithoutState shows.
  SignIn() : env_(std::nullopt) {
    pending = std::make_shared<PendingSignIn>([this] { return now; },
                                              [this](std::function<void()> job) { threads.emplace_back(std::move(job)); });
    app.manage(pending);
    platform::WindowSpec spec;
    spec.label = "main";
    (void)app.create_window(spec);
    main = app.fake_window("main");
  }
  // Joining is required, because destroying a joinable std::thread terminates the program.
  ~SignIn() override { join(); }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Declared first, so it is constructed before and destroyed after every other member.
  ScopedOrigin env_;
  // A fixed start value that tests advance by hand.
  TimePoint now = TimePoint{} + 1000s;
  std::vector<std::thread> threads;
  std::shared_ptr<PendingSignIn> pending;
  testing::FakeApp app;
  testing::FakeWindow* main = nullptr;
};

// Checks that a text looks like 32 bytes in unpadded base64url: exactly 43 letters, digits, '-' or
// '_'. The cast to unsigned char keeps isalnum defined for bytes above 127.
bool is_base64url_43(const std::string& text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

TEST_F(SignIn, start_sets_the_cookie_loads_the_waiting_page_and_opens_the_browser_with_the_challenge) {
  start_browser_sign_in(app, Provider::Google);
  // The cookie and the waiting page are handled on a job thread, so the test joins before
  // inspecting them.
  join();

  ASSERT_EQ(main->view.cookies.size(), 1u);
  const platform::Cookie& cookie = main->view.cookies[0];
  EXPECT_EQ(cookie.name, "__Host-tavrin-app-verifier");
  EXPECT_TRUE(is_base64url_43(cookie.value)) << cookie.value;
  // A host-only cookie: host is the origin's host and domain stays empty.
  EXPECT_EQ(cookie.host, *Url::parse(build::kOrigin)->host);
  EXPECT_EQ(cookie.domain, "");
  EXPECT_EQ(cookie.path, "/");
  EXPECT_TRUE(cookie.secure);
  EXPECT_TRUE(cookie.http_only);
  EXPECT_EQ(cookie.same_site, "Lax");
  EXPECT_EQ(cookie.max_age, 600);

  // The waiting page names the provider and carries attente=1, but not the challenge.
  EXPECT_EQ(main->view.navigations,
            std::vector<std::string>{std::string(build::kOrigin) + "/connexion-app?provider=google&attente=1"});

  ASSERT_EQ(app.opener_.opened.size(), 1u);
  const auto browser = Url::parse(app.opener_.opened[0]);
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->origin(), build::kOrigin);
  EXPECT_EQ(browser->pathname(), "/connexion-app");
  // The browser URL must carry exactly two pairs, provider then challenge. The challenge must be
  // derived from the cookie's verifier, which ties the browser flow to this window's cookie.
  const FormPairs pairs = form_parse(browser->query.value_or(""));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"provider", "google"}));
  EXPECT_EQ(pairs[1].first, "challenge");
  EXPECT_TRUE(is_base64url_43(pairs[1].second));
  EXPECT_EQ(pairs[1].second, challenge_for(cookie.value));

  // started() holds the clock value at the moment of the start.
  EXPECT_EQ(pending->started(), now);
  // The window stays where it was: nothing is shown or focused by a start.
  EXPECT_TRUE(main->actions.empty());
}

TEST_F(SignIn, addresses_and_cookie_follow_the_origin_of_the_moment) {
  // The origin is read at each start. The cookie host is the origin's host without its port.
  ScopedOrigin::set("http://127.0.0.1:8080");
  start_browser_sign_in(app, Provider::Passkey);
  join();
  ASSERT_EQ(main->view.cookies.size(), 1u);
  EXPECT_EQ(main->view.cookies[0].host, "127.0.0.1");
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{"http://127.0.0.1:8080/connexion-app?provider=passkey&attente=1"});
  ASSERT_EQ(app.opener_.opened.size(), 1u);
  EXPECT_TRUE(app.opener_.opened[0].starts_with("http://127.0.0.1:8080/connexion-app?provider=passkey&challenge="));
}

TEST_F(SignIn, every_start_has_a_fresh_verifier_and_replaces_the_start_time) {
  start_browser_sign_in(app, Provider::Microsoft);
  // The second start happens 30 s later, and started() reflects only the latest one.
  now += 30s;
  start_browser_sign_in(app, Provider::Microsoft);
  join();
  // Each start sets its own cookie with a different verifier.
  ASSERT_EQ(main->view.cookies.size(), 2u);
  EXPECT_NE(main->view.cookies[0].value, main->view.cookies[1].value);
  EXPECT_EQ(pending->started(), now);
}

TEST_F(SignIn, a_refused_cookie_leaves_the_waiting_page_unloaded_but_the_browser_opens) {
  // The fake window fails set_cookie with this message. The waiting page is not loaded, yet the
  // browser still opens.
  main->view.fail_set_cookie = "cookie store unavailable";
  start_browser_sign_in(app, Provider::Google);
  join();
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_EQ(app.opener_.opened.size(), 1u);
}

TEST_F(SignIn, without_window_main_nothing_starts) {
  // With no main window, the browser does not open and no start time is recorded.
  app.remove_window("main");
  start_browser_sign_in(app, Provider::Google);
  join();
  EXPECT_TRUE(app.opener_.opened.empty());
  EXPECT_EQ(pending->started(), std::nullopt);
}

// A bare FakeApp with no managed PendingSignIn. The start returns without touching the window or
// the browser, so there are no threads to join.
TEST(SignInWithoutState, without_pending_sign_in_nothing_starts) {
  testing::FakeApp app;
  platform::WindowSpec spec;
  spec.label = "main";
  (void)app.create_window(spec);
  start_browser_sign_in(app, Provider::Google);
  EXPECT_TRUE(app.opener_.opened.empty());
  EXPECT_TRUE(app.fake_window("main")->view.cookies.empty());
  EXPECT_TRUE(app.fake_window("main")->view.navigations.empty());
}

TEST(SignInThread, the_default_thread_sets_the_cookie_then_loads_the_waiting_page) {
  testing::FakeApp app;
  platform::WindowSpec spec;
  spec.label = "main";
  auto window = *app.create_window(spec);
  auto* fake = app.fake_window("main");
  std::atomic<bool> done{false};
  // Detached like the real one; the test waits for its last step.
  PendingSignIn::start_detached_thread([&] {
    sign_in_cookie_thread(window, platform::Cookie{.name = "n", .value = "v", .host = "h"},
                          *Url::parse("https://h/wait"));
    done = true;
  });
  // Waits up to about five seconds in 10 ms steps.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  ASSERT_EQ(fake->view.cookies.size(), 1u);
  EXPECT_EQ(fake->view.navigations, std::vector<std::string>{"https://h/wait"});
}

const std::string kCode = "abcdefghijklmnopqrstuvwxyzABCD12";  // 32 letters and digits

// The redeem address expected after a valid link, containing the decoded code and source=desktop.
std::string redeem(const std::string& code) {
  return std::string(build::kOrigin) + "/api/auth/app-handoff/redeem?code=" + code + "&source=desktop";
}

// Builds the JSON array of strings that a deep-link event delivers. Links are inserted without
// escaping, so they must contain no quotes or backslashes.
std::string payload(const std::vector<std::string>& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) out += (i ? ",\"" : "\"") + links[i] + "\"";
  return out + "]";
}

struct LinkCase {
  const char* name;
  std::string link;
  bool accepted;
};

// The parameterised form of the fixture, so each row gets its own clock, app and window.
class CompletionLink : public SignIn, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(CompletionLink, loads_the_redeem_page_only_for_a_well_formed_link) {
  // Records a start at the current clock without the cookie and browser steps.
  pending->mark_started();
  handle_auth_deep_link(app, payload({GetParam().link}));
  if (GetParam().accepted) {
    EXPECT_EQ(main->view.navigations, std::vector<std::string>{redeem(kCode)});
    // On acceptance, main is unminimised, shown and focused, in that order.
    EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
  } else {
    EXPECT_TRUE(main->view.navigations.empty());
    EXPECT_TRUE(main->actions.empty());
  }
}

// Accepted links have the scheme in any case and the host exactly 'auth' in lower case, with any
// path and with user and port ignored. The first code pair is decoded and must be exactly 32 ASCII
// letters or digits. Refused links have a code of the wrong length, a '-' or '_', or a non-ASCII
// letter after decoding. A bad first code is refused even when a later code is good. Also refused
// are any other host or scheme, a link with no '//' host, and a code found only in the fragment.
INSTANTIATE_TEST_SUITE_P(
    Table, CompletionLink,
    ::testing::Values(
        LinkCase{"plain", "tavrin://auth?code=" + kCode, true},
        LinkCase{"scheme_in_capitals", "TAVRIN://auth?code=" + kCode, true},
        LinkCase{"path_after_host", "tavrin://auth/callback?code=" + kCode, true},
        LinkCase{"port_and_user_not_examined", "tavrin://user@auth:99?code=" + kCode, true},
        LinkCase{"other_pairs_first", "tavrin://auth?state=x&code=" + kCode, true},
        LinkCase{"later_bad_code_ignored", "tavrin://auth?code=" + kCode + "&code=bad", true},
        LinkCase{"escaped_letters_decoded", "tavrin://auth?code=%61" + kCode.substr(1), true},
        LinkCase{"code_31_characters", "tavrin://auth?code=" + kCode.substr(1), false},
        LinkCase{"code_33_characters", "tavrin://auth?code=" + kCode + "x", false},
        LinkCase{"code_with_dash", "tavrin://auth?code=" + kCode.substr(1) + "-", false},
        LinkCase{"code_with_underscore", "tavrin://auth?code=_" + kCode.substr(1), false},
        LinkCase{"code_with_non_ascii_letter", "tavrin://auth?code=%C3%A9" + kCode.substr(2), false},
        LinkCase{"first_code_bad_later_good", "tavrin://auth?code=bad&code=" + kCode, false},
        LinkCase{"host_in_capitals", "tavrin://AUTH?code=" + kCode, false},
        LinkCase{"other_host", "tavrin://login?code=" + kCode, false},
        LinkCase{"no_host", "tavrin:auth?code=" + kCode, false},
        LinkCase{"other_scheme", "https://auth/?code=" + kCode, false},
        LinkCase{"no_code_pair", "tavrin://auth?token=" + kCode, false},
        LinkCase{"code_in_fragment", "tavrin://auth#code=" + kCode, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The window is inclusive: a link exactly 600 s after the start passes.
TEST_F(SignIn, completion_link_at_exactly_600_seconds_is_accepted) {
  pending->mark_started();
  now += 600s;
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{redeem(kCode)});
}

TEST_F(SignIn, completion_link_after_600_seconds_is_ignored) {
  pending->mark_started();
  // One second and one millisecond past the limit are both refused. now is reset from started(),
  // so each case measures from the same start.
  for (auto late : {std::chrono::steady_clock::duration(601s), std::chrono::steady_clock::duration(600s + 1ms)}) {
    now = *pending->started() + late;
    handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  }
  EXPECT_TRUE(main->view.navigations.empty());
}

// Only the latest start counts. The first start is 1000 s old and would fail, while the second is
// 500 s old.
TEST_F(SignIn, completion_link_is_judged_against_the_latest_start) {
  start_browser_sign_in(app, Provider::Google);
  now += 500s;
  start_browser_sign_in(app, Provider::Google);
  join();
  // Clears the waiting-page loads from both starts, so only the redeem load remains.
  main->view.navigations.clear();
  now += 500s;  // 1000 s after the first start, 500 s after the second
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{redeem(kCode)});
}

TEST_F(SignIn, completion_link_without_a_started_sign_in_is_ignored) {
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_TRUE(main->actions.empty());
}

// A code is not consumed by use: the same link loads the redeem page again while within 600 s.
TEST_F(SignIn, a_link_stays_valid_for_repeated_use_within_the_limit) {
  pending->mark_started();
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  now += 10s;
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  EXPECT_EQ(main->view.navigations.size(), 2u);
}

TEST_F(SignIn, two_links_in_one_event_navigate_twice_in_order) {
  pending->mark_started();
  const std::string other = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode, "tavrin://auth?code=short",
                                      "tavrin://auth?code=" + other}));
  // Each valid link navigates in payload order. The short code is skipped without stopping the
  // rest.
  EXPECT_EQ(main->view.navigations, (std::vector<std::string>{redeem(kCode), redeem(other)}));
}

TEST_F(SignIn, a_payload_that_is_not_an_array_of_urls_is_ignored_whole) {
  pending->mark_started();
  const std::string good = "\"tavrin://auth?code=" + kCode + "\"";
  // The payload must be a JSON array in which every element is a string that parses as a URL. One
  // bad element drops the whole payload, including the good link beside it.
  for (const std::string& bad : {std::string(""), std::string("not json"), std::string("{\"url\":" + good + "}"), good,
                                 "[" + good + ", 5]", "[" + good + ", \"not a url\"]", "[" + good + ", null]"}) {
    handle_auth_deep_link(app, bad);
  }
  EXPECT_TRUE(main->view.navigations.empty());
}

TEST_F(SignIn, a_failed_navigation_still_brings_main_forward) {
  pending->mark_started();
  main->view.fail_navigate = "load failed";
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  // Bringing main forward does not depend on the navigation succeeding.
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(SignIn, without_window_main_a_completion_link_does_nothing) {
  pending->mark_started();
  // The shell no longer returns main, but main still points to a live window object, so its record
  // can be checked.
  const auto kept = app.window("main");  // the window object outlives its removal from the shell
  app.remove_window("main");
  handle_auth_deep_link(app, payload({"tavrin://auth?code=" + kCode}));
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_TRUE(main->actions.empty());
}

}  // namespace
}  // namespace tavrin
