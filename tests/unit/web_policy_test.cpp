/*
 * Tests the window web policy. on_webview_navigation decides whether a URL loads in the window or
 * goes to the system opener, and on_webview_new_window builds numbered pop-up windows equipped
 * through with_policy. on_webview_download picks a file name and a free path in the downloads
 * folder. A FakeApp records the opened URLs, created windows, cookies and navigations that each
 * test checks. Sign-in tests manage a PendingSignIn whose jobs run on threads the test joins
 * before checking, and the origin comes from a ScopedOrigin.
 */
#include "support/scoped_origin.h"
#include "lib/web_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "lib/addresses.h"
#include "lib/sign_in.h"
#include "support/fake_app.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using platform::DownloadEvent;

using testing::ScopedOrigin;

// "{D}" in a row stands for the product's web domain of this build.
std::string with_domain(std::string text) {
  // Searches again from the start after each replacement, so every placeholder in the text is
  // replaced.
  for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, build::kWebDomain);
  return text;
}

struct NavigationCase {
  const char* name;
  std::string origin;  // the window's origin text
  std::string url;
  bool allowed;
  bool handed_to_system;
};

class Navigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(Navigation, keeps_the_application_in_the_window_and_hands_other_links_to_the_system) {
  const auto& row = GetParam();
  const auto url = Url::parse(with_domain(row.url));
  // Builds whose web domain is an IP address (loopback test builds) have no names around it to try.
  const bool domain_is_a_name = Url::parse(std::string("https://sub.") + build::kWebDomain).has_value();
  // Skips only a row that both uses the placeholder and fails to parse on a build without a
  // name-based domain; any other parse failure still fails the assertion below.
  if (!url && !domain_is_a_name && row.url.find("{D}") != std::string::npos) {
    GTEST_SKIP() << "no subdomain of " << build::kWebDomain;
  }
  ASSERT_TRUE(url) << with_domain(row.url);
  testing::FakeApp app;
  EXPECT_EQ(on_webview_navigation(app, with_domain(row.origin), *url), row.allowed);
  // A handed-off URL must reach the opener exactly once and in its serialised href form, which is
  // checked below.
  EXPECT_EQ(app.opener_.opened.size(), row.handed_to_system ? 1u : 0u);
  if (row.handed_to_system && !app.opener_.opened.empty()) {
    EXPECT_EQ(app.opener_.opened[0], url->href());
  }
}

const std::string kOwn = "https://{D}";

// In these rows only https on the exact host and port, or on a dot-separated subdomain, stays in
// the window. A host that only starts or ends with the domain text is handed off. The fixed API
// and challenge hosts are allowed only as exact hosts over https. blob, data and about pages load
// in place, and mailto and tel go to the system. file, ftp, ipc, script and unknown schemes are
// refused without being handed off.
INSTANTIATE_TEST_SUITE_P(
    Table, Navigation,
    ::testing::Values(
        NavigationCase{"own_origin", kOwn, "https://{D}/dashboard?source=desktop", true, false},
        NavigationCase{"own_origin_other_port", kOwn, "https://{D}:8443/", false, true},
        NavigationCase{"own_host_over_http", kOwn, "http://{D}/", false, true},
        NavigationCase{"https_subdomain", kOwn, "https://www.{D}/a", true, false},
        NavigationCase{"deep_https_subdomain", kOwn, "https://a.b.{D}/", true, false},
        NavigationCase{"http_subdomain", kOwn, "http://www.{D}/", false, true},
        NavigationCase{"domain_as_a_bare_suffix", kOwn, "https://evil{D}/", false, true},
        NavigationCase{"domain_as_a_prefix", kOwn, "https://{D}.evil.test/", false, true},
        NavigationCase{"bare_domain_when_not_the_origin", "https://app.example.test", "https://{D}/", false, true},
        NavigationCase{"other_origin", kOwn, "https://example.com/", false, true},
        NavigationCase{"maker_api_host", kOwn, "https://api.dulvix.com/v1/x", true, false},
        NavigationCase{"maker_api_host_over_http", kOwn, "http://api.dulvix.com/", false, true},
        NavigationCase{"maker_api_subdomain", kOwn, "https://x.api.dulvix.com/", false, true},
        NavigationCase{"challenge_host", kOwn, "https://challenges.cloudflare.com/turnstile", true, false},
        NavigationCase{"challenge_host_over_http", kOwn, "http://challenges.cloudflare.com/", false, true},
        NavigationCase{"ipc_host_http", kOwn, "http://ipc.localhost/plugin", false, true},
        NavigationCase{"ipc_host_https", kOwn, "https://ipc.localhost/", false, true},
        NavigationCase{"app_local_http_host", kOwn, "http://pages.localhost/index.html", false, true},
        NavigationCase{"app_local_scheme", kOwn, "pages://localhost/index.html", true, false},
        NavigationCase{"ipc_scheme_is_not_a_page", kOwn, "ipc://localhost/x", false, false},
        NavigationCase{"blob", kOwn, "blob:https://{D}/7c1d", true, false},
        NavigationCase{"data", kOwn, "data:text/html,<p>hi</p>", true, false},
        NavigationCase{"about_blank", kOwn, "about:blank", true, false},
        NavigationCase{"about_srcdoc", kOwn, "about:srcdoc", true, false},
        NavigationCase{"mailto", kOwn, "mailto:cabinet@example.test", false, true},
        NavigationCase{"tel", kOwn, "tel:+33123456789", false, true},
        NavigationCase{"file", kOwn, "file:///etc/passwd", false, false},
        NavigationCase{"ftp", kOwn, "ftp://files.example.test/", false, false},
        NavigationCase{"page_script", kOwn, "javascript:alert(1)", false, false},
        NavigationCase{"custom_scheme", kOwn, "zoommtg://join", false, false},
        NavigationCase{"loopback_origin_with_port", "https://127.0.0.1:47443", "https://127.0.0.1:47443/x", true, false},
        NavigationCase{"loopback_other_port", "https://127.0.0.1:47443", "https://127.0.0.1:47444/x", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NavigationSignIn, a_sign_in_request_is_refused_and_goes_to_the_browser_sign_in_page) {
  // The main window is created first because the sign-in flow sets its cookie on that window.
  // PendingSignIn gets a runner that starts each job on a new thread, and those threads are joined
  // before any check.
  ScopedOrigin env(std::nullopt);
  testing::FakeApp app;
  std::vector<std::thread> threads;
  app.manage(std::make_shared<PendingSignIn>(PendingSignIn::monotonic_now,
                                             [&](std::function<void()> job) { threads.emplace_back(std::move(job)); }));
  platform::WindowSpec main_spec;
  main_spec.label = "main";
  (void)app.create_window(main_spec);

  const auto url = Url::parse(desktop_origin() + "/connexion-app?lancer=google");
  // The request is refused, the browser opens the sign-in page with the provider and a challenge,
  // and exactly one cookie lands on main.
  EXPECT_FALSE(on_webview_navigation(app, desktop_origin(), *url));
  for (auto& t : threads) t.join();
  ASSERT_EQ(app.opener_.opened.size(), 1u);
  EXPECT_TRUE(app.opener_.opened[0].starts_with(desktop_origin() + "/connexion-app?provider=google&challenge="));
  EXPECT_EQ(app.fake_window("main")->view.cookies.size(), 1u);
}

// No PendingSignIn is managed here. An unknown provider value and an upper-case query key both
// load normally, which shows the key match is case-sensitive.
TEST(NavigationSignIn, a_sign_in_page_without_a_known_provider_loads_in_the_window) {
  testing::FakeApp app;
  const std::string origin = "https://app.example.test";
  EXPECT_TRUE(on_webview_navigation(app, origin, *Url::parse(origin + "/connexion-app?lancer=apple")));
  EXPECT_TRUE(on_webview_navigation(app, origin, *Url::parse(origin + "/connexion-app?LANCER=google")));
  EXPECT_TRUE(app.opener_.opened.empty());
}

// A page of the provider's accounts host that is off the authorisation path is refused and handed
// to the system unchanged.
TEST(NavigationSignIn, a_google_page_outside_the_authorisation_path_leaves_for_the_browser) {
  testing::FakeApp app;
  const auto url = Url::parse("https://accounts.google.com/signin/v2/identifier");
  EXPECT_FALSE(on_webview_navigation(app, "https://app.example.test", *url));
  EXPECT_EQ(app.opener_.opened, std::vector<std::string>{url->href()});
}

TEST(MarkerScript, marks_top_level_pages_of_the_origin_only) {
  // The script marks only a top frame whose origin matches. The property can be neither
  // reconfigured nor overwritten, and the try block swallows the error a second definition would
  // throw.
  EXPECT_EQ(marker_script("https://tavrin.fr"),
            "if (window.location.origin === \"https://tavrin.fr\" && window.self === window.top) {try { "
            "Object.defineProperty(window, '__TAVRIN_NATIVE_AUTH__', { value: 'desktop', configurable: false, "
            "writable: false }); } catch (_) {}}");
}

class WithPolicy : public ::testing::Test {
 protected:
  // Declared before app, so the origin is set before the FakeApp exists and restored only after it
  // is gone.
  ScopedOrigin env_{std::string("https://app.example.test")};
  testing::FakeApp app;
};

TEST_F(WithPolicy, equips_the_window_with_the_marker_and_all_three_handlers) {
  platform::WindowSpec spec;
  spec.top_frame_init_scripts.push_back("existing();");
  // with_policy edits the spec in place and returns the same object, keeps earlier init scripts,
  // appends the marker last, and installs all three handlers.
  platform::WindowSpec& same = with_policy(spec, app);
  EXPECT_EQ(&same, &spec);
  EXPECT_TRUE(spec.accept_first_mouse);
  EXPECT_EQ(spec.top_frame_init_scripts,
            (std::vector<std::string>{"existing();", marker_script("https://app.example.test")}));
  ASSERT_TRUE(spec.on_navigation);
  ASSERT_TRUE(spec.on_new_window);
  ASSERT_TRUE(spec.on_download);
}

TEST_F(WithPolicy, keeps_the_origin_it_was_equipped_with_when_the_variable_changes) {
  platform::WindowSpec spec;
  with_policy(spec, app);
  // The handler keeps the origin read when with_policy ran, so after the variable changes the old
  // origin still loads and the new one is handed off.
  ScopedOrigin::set("https://other.example.test");
  EXPECT_TRUE(spec.on_navigation(*Url::parse("https://app.example.test/calls")));
  EXPECT_FALSE(spec.on_navigation(*Url::parse("https://other.example.test/calls")));
  EXPECT_EQ(app.opener_.opened, std::vector<std::string>{"https://other.example.test/calls"});
}

// Labels have the form "page-N". substr(5) drops that prefix, and stoull throws if the rest is not
// a number.
std::uint64_t popup_number(const std::string& label) {
  EXPECT_TRUE(label.starts_with("page-")) << label;
  return std::stoull(label.substr(5));
}

TEST_F(WithPolicy, pop_ups_of_the_origin_open_as_numbered_windows_equipped_with_the_policy) {
  platform::WindowFeatures features;
  features.size = platform::Size{500, 400};
  features.engine_relation = std::make_shared<int>(7);
  // The first request carries features and the second carries none; their label numbers must be
  // consecutive.
  const auto first = on_webview_new_window(app, "https://app.example.test", *Url::parse("https://app.example.test/print"), features);
  const auto second = on_webview_new_window(app, "https://app.example.test", *Url::parse("about:blank"), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(popup_number(second->label()), popup_number(first->label()) + 1);

  auto* popup = app.fake_window(first->label());
  // Whatever URL was requested, the pop-up is built pointing at about:blank with the product
  // title. Its size and the very same engine_relation pointer are passed through.
  EXPECT_EQ(popup->spec.url.kind, platform::WebviewUrl::Kind::External);
  EXPECT_EQ(popup->spec.url.value, "about:blank");
  EXPECT_EQ(popup->spec.title, "Tavrin");
  EXPECT_EQ(popup->spec.features.size, (platform::Size{500, 400}));
  EXPECT_EQ(popup->spec.features.engine_relation, features.engine_relation);
  EXPECT_TRUE(popup->spec.accept_first_mouse);
  EXPECT_EQ(popup->spec.top_frame_init_scripts, std::vector<std::string>{marker_script("https://app.example.test")});
  // The program does not load the requested page itself: the engine does.
  EXPECT_TRUE(popup->view.navigations.empty());
  ASSERT_TRUE(popup->spec.on_navigation);
  // The pop-up carries the full policy, so a foreign link from it is refused and handed to the
  // system.
  EXPECT_FALSE(popup->spec.on_navigation(*Url::parse("https://example.com/")));
  EXPECT_EQ(app.opener_.opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(WithPolicy, a_pop_up_number_is_used_up_even_when_the_window_is_not_built) {
  const auto url = *Url::parse("https://app.example.test/x");
  const auto before = on_webview_new_window(app, "https://app.example.test", url, {});
  ASSERT_TRUE(before);
  // Makes the next create_window fail, so the call yields nullptr while still taking a number.
  // That is why the next success is two above the first.
  app.fail_create_window = "no display";
  EXPECT_EQ(on_webview_new_window(app, "https://app.example.test", url, {}), nullptr);
  app.fail_create_window.reset();
  const auto after = on_webview_new_window(app, "https://app.example.test", url, {});
  ASSERT_TRUE(after);
  EXPECT_EQ(popup_number(after->label()), popup_number(before->label()) + 2);
}

TEST_F(WithPolicy, a_pop_up_of_a_sign_in_request_refuses_it_and_loads_the_waiting_page_in_main) {
  std::vector<std::thread> threads;
  app.manage(std::make_shared<PendingSignIn>(PendingSignIn::monotonic_now,
                                             [&](std::function<void()> job) { threads.emplace_back(std::move(job)); }));
  platform::WindowSpec main_spec;
  main_spec.label = "main";
  (void)app.create_window(main_spec);
  // The sign-in request arrives as a navigation inside an about:blank pop-up, not as the pop-up's
  // own URL.
  const auto popup = on_webview_new_window(app, "https://app.example.test", *Url::parse("about:blank"), {});
  ASSERT_TRUE(popup);
  auto* fake_popup = app.fake_window(popup->label());
  // The refusal sends the cookie and the waiting page to main, and the pop-up gets no cookie.
  EXPECT_FALSE(fake_popup->spec.on_navigation(*Url::parse("https://login.live.com/oauth20_authorize.srf?x=1")));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fake_popup->view.cookies.empty());
  EXPECT_EQ(app.fake_window("main")->view.cookies.size(), 1u);
  EXPECT_EQ(app.fake_window("main")->view.navigations,
            std::vector<std::string>{"https://app.example.test/connexion-app?provider=microsoft&attente=1"});
}

struct NewWindowCase {
  const char* name;
  std::string url;
  bool in_app;
  bool handed_to_system;
};

class NewWindow : public ::testing::TestWithParam<NewWindowCase> {};

// Pop-ups are stricter than navigation. Subdomains and the local pages scheme never get a window,
// and only https, mailto and tel links outside the origin go to the system.
TEST_P(NewWindow, opens_in_app_only_for_the_origin_and_local_addresses) {
  testing::FakeApp app;
  const auto url = Url::parse(GetParam().url);
  ASSERT_TRUE(url);
  const auto window = on_webview_new_window(app, "https://app.example.test", *url, {});
  EXPECT_EQ(window != nullptr, GetParam().in_app);
  // created_labels grows only when a window is really built, so rejected rows must leave it empty.
  EXPECT_EQ(app.created_labels.size(), GetParam().in_app ? 1u : 0u);
  EXPECT_EQ(app.opener_.opened.size(), GetParam().handed_to_system ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewWindow,
    ::testing::Values(NewWindowCase{"own_origin", "https://app.example.test/print?id=3", true, false},
                      NewWindowCase{"about_blank", "about:blank", true, false},
                      NewWindowCase{"data", "data:text/plain,hi", true, false},
                      NewWindowCase{"blob", "blob:https://app.example.test/1f2e", true, false},
                      NewWindowCase{"other_port", "https://app.example.test:8443/", false, true},
                      NewWindowCase{"http_of_own_host", "http://app.example.test/", false, true},
                      NewWindowCase{"subdomain_is_not_the_origin", "https://www.app.example.test/", false, true},
                      NewWindowCase{"other_origin", "https://example.com/", false, true},
                      NewWindowCase{"mailto", "mailto:a@example.test", false, true},
                      NewWindowCase{"tel", "tel:+331", false, true},
                      NewWindowCase{"file", "file:///etc/passwd", false, false},
                      NewWindowCase{"ftp", "ftp://files.example.test/", false, false},
                      NewWindowCase{"app_local_scheme", "pages://localhost/index.html", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  std::string destination;
  std::string url;
  std::string expected;
};

class DownloadName : public ::testing::TestWithParam<NameCase> {};

// The name is the last part of the proposed destination. A trailing slash is ignored, and a final
// ".." makes it fall through to the URL. The URL's last path segment is kept with its escapes, so
// an escaped slash stays inside the name. A URL with no segment, a data or blob URL, or an
// unparsable one gives the fallback name.
TEST_P(DownloadName, comes_from_the_proposed_destination_then_the_url_then_the_fallback) {
  EXPECT_EQ(download_file_name({GetParam().url, GetParam().destination}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadName,
    ::testing::Values(
        NameCase{"proposed_name", "/home/u/Téléchargements/relevé.pdf", "https://x.test/dl?id=1", "relevé.pdf"},
        NameCase{"proposed_bare_name", "facture.pdf", "https://x.test/other.pdf", "facture.pdf"},
        NameCase{"proposed_with_trailing_slash", "/tmp/rapport/", "https://x.test/other.pdf", "rapport"},
        NameCase{"proposed_parent_ignored", "/tmp/a/..", "https://x.test/files/b.csv", "b.csv"},
        NameCase{"url_segment_keeps_escapes", "", "https://x.test/files/a%20b%C3%A9.csv?x=1#y", "a%20b%C3%A9.csv"},
        NameCase{"url_segment_after_escaped_slash", "", "https://x.test/files/a%2Fb.txt", "a%2Fb.txt"},
        NameCase{"url_path_ends_with_slash", "", "https://x.test/export/", "tavrin-export"},
        NameCase{"url_root", "", "https://x.test", "tavrin-export"},
        NameCase{"data_url", "", "data:text/plain,hello", "tavrin-export"},
        NameCase{"blob_url", "", "blob:https://x.test/8d2a", "tavrin-export"},
        NameCase{"unparsable_url", "", "not a url", "tavrin-export"}),
    [](const auto& info) { return std::string(info.param.name); });

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in this buffer with a unique name and creates the folder,
    // so the resulting pattern is the path.
    std::string pattern = (fs::temp_directory_path() / "tavrin-dl-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void touch(const std::string& name, const std::string& content = "keep me") const {
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before the test goes on.
    std::ofstream(path_ / name) << content;
  }

 private:
  fs::path path_;
};

struct CollisionCase {
  const char* name;
  std::vector<std::string> existing;
  std::string wanted;
  std::string expected;
};

class DownloadCollision : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(DownloadCollision, picks_the_first_free_numbered_name) {
  TempDir dir;
  for (const auto& name : GetParam().existing) dir.touch(name);
  const auto chosen = free_download_path(dir.path(), GetParam().wanted);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path() / GetParam().expected);
}

// The base before the last dot gets " (n)" with n counting from 1, and the lowest free n is used
// even past a gap. For example, "archive.tar.gz" becomes "archive.tar (1).gz". A dot at the start
// does not split the name, and a trailing dot keeps an empty extension: "notes." becomes "notes
// (1).".
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadCollision,
    ::testing::Values(CollisionCase{"free_name", {"other.pdf"}, "report.pdf", "report.pdf"},
                      CollisionCase{"taken_once", {"report.pdf"}, "report.pdf", "report (1).pdf"},
                      CollisionCase{"taken_twice", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
                      CollisionCase{"gap_is_reused", {"report.pdf", "report (2).pdf"}, "report.pdf", "report (1).pdf"},
                      CollisionCase{"last_dot_splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
                      CollisionCase{"no_extension", {"tavrin-export"}, "tavrin-export", "tavrin-export (1)"},
                      CollisionCase{"leading_dot_is_no_extension", {".bashrc"}, ".bashrc", ".bashrc (1)"},
                      CollisionCase{"trailing_dot", {"notes."}, "notes.", "notes (1)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadCollisionSpecial, a_folder_or_a_dangling_link_of_that_name_counts_as_taken) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  // The link points at nothing, so only a check that looks at the link itself rather than its
  // target sees the name as taken.
  fs::create_symlink(dir.path() / "missing-target", dir.path() / "link.txt");
  EXPECT_EQ(free_download_path(dir.path(), "sub"), dir.path() / "sub (1)");
  EXPECT_EQ(free_download_path(dir.path(), "link.txt"), dir.path() / "link (1).txt");
}

class DownloadHandler : public ::testing::Test {
 protected:
  // Runs after dir and app are built, in declaration order, so the downloads folder is the
  // temporary folder.
  DownloadHandler() { app.downloads = dir.path().string(); }
  TempDir dir;
  testing::FakeApp app;
};

TEST_F(DownloadHandler, saves_into_the_downloads_folder_without_touching_an_existing_file) {
  dir.touch("report.pdf", "the user's own report");
  DownloadEvent event{DownloadEvent::Requested{"https://x.test/report.pdf", "/elsewhere/report.pdf"}};
  // The proposed folder is ignored. The event's destination is rewritten to the downloads folder
  // under a free name, and the existing file keeps its content.
  EXPECT_TRUE(on_webview_download(app, event));
  EXPECT_EQ(std::get<DownloadEvent::Requested>(event.kind).destination, (dir.path() / "report (1).pdf").string());
  std::ifstream kept(dir.path() / "report.pdf");
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "the user's own report");
}

TEST_F(DownloadHandler, two_downloads_of_one_name_in_flight_get_different_files) {
  DownloadEvent first{DownloadEvent::Requested{"https://x.test/export/", ""}};
  DownloadEvent second{DownloadEvent::Requested{"https://x.test/export/", ""}};
  ASSERT_TRUE(on_webview_download(app, first));
  // Neither file is written here, so only a name reserved while a download is in flight keeps the
  // second off the first one's path.
  ASSERT_TRUE(on_webview_download(app, second));
  const std::string a = std::get<DownloadEvent::Requested>(first.kind).destination;
  const std::string b = std::get<DownloadEvent::Requested>(second.kind).destination;
  EXPECT_EQ(a, (dir.path() / "tavrin-export").string());
  EXPECT_EQ(b, (dir.path() / "tavrin-export (1)").string());

  // Once the first has finished (its file written), the name is judged by the folder again.
  DownloadEvent done{DownloadEvent::Finished{"https://x.test/export/", a, true}};
  // Finished events release their reservations whether or not they succeeded. Since nothing was
  // written, the third request gets the first path back.
  EXPECT_TRUE(on_webview_download(app, done));
  DownloadEvent second_done{DownloadEvent::Finished{"https://x.test/export/", b, false}};
  EXPECT_TRUE(on_webview_download(app, second_done));
  DownloadEvent third{DownloadEvent::Requested{"https://x.test/export/", ""}};
  ASSERT_TRUE(on_webview_download(app, third));
  EXPECT_EQ(std::get<DownloadEvent::Requested>(third.kind).destination, a);
  DownloadEvent third_done{DownloadEvent::Finished{"https://x.test/export/", a, false}};
  // Releases the third reservation; its result is not checked.
  on_webview_download(app, third_done);
}

TEST_F(DownloadHandler, without_a_downloads_folder_the_download_is_cancelled) {
  // Both a missing folder and an empty folder string cancel the download and leave the proposed
  // destination untouched.
  for (const std::optional<std::string>& folder : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    app.downloads = folder;
    DownloadEvent event{DownloadEvent::Requested{"https://x.test/a.pdf", "/proposed/a.pdf"}};
    EXPECT_FALSE(on_webview_download(app, event));
    EXPECT_EQ(std::get<DownloadEvent::Requested>(event.kind).destination, "/proposed/a.pdf");
  }
}

TEST_F(DownloadHandler, a_finished_download_proceeds) {
  // A finished event with no path and no success is still accepted.
  DownloadEvent event{DownloadEvent::Finished{"https://x.test/a.pdf", std::nullopt, false}};
  EXPECT_TRUE(on_webview_download(app, event));
}

}  // namespace
}  // namespace tavrin
