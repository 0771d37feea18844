/*
 * Tests the update checker against scripted doubles: a fake HTTP client serves a manifest and a
 * signed package, a scripted clock drives every timer, and a fake tray item records each label it
 * is given. The fixture wires an UpdaterState and an UpdaterConfig into a fake app. Each test
 * scripts the host with offer() or direct answers, starts a check, then drains the app runtime so
 * that queued tasks and due timers run before the assertions. The tests expect manual checks to
 * report on the tray item and return it to idle after 4 s, background checks to stay silent, and a
 * verified package to be kept as the pending update, with a main-thread job posted for the pill.
 */
#include "updater/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/curl_http_client.h"
#include "support/base64.h"
#include "support/fake_app.h"
#include "support/fake_menu_item.h"
#include "support/loopback_http.h"
#include "support/minisign_tool.h"
#include "support/update_doubles.h"
#include "updater/pill_info.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeHttpClient;
using testing::FakeMenuItem;
using testing::MinisignTool;
using testing::ScriptedClock;

constexpr char kEndpoint[] = "https://updates.test/updater.json";
constexpr char kSearching[] = "Recherche de mise à jour…";
constexpr char kFailed[] = "Vérification impossible";
constexpr char kUpToDate[] = "Tavrin 1.2.3 est à jour";

// Encodes the raw bytes of a string as base64; it is used both for the public key file placed in
// settings and for each signature written into a manifest.
std::string b64(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class UpdateChecks : public ::testing::Test {
 public:
  // Makes one signing key for the whole suite: every fixture trusts its public half and offer()
  // signs packages with it, so the manifests of every test verify.
  static void SetUpTestSuite() {
    tool = new MinisignTool();
    key = tool->make_key();
  }
  static void TearDownTestSuite() { delete tool; }

  // Registers the state, with the tray item, before the config, which has one endpoint, the
  // suite's public key, current version 1.2.3, the HTTP double and a fixed executable path.
  UpdateChecks() {
    app.manage(state);
    state->set_tray_item(item);
    auto config = std::make_shared<UpdaterConfig>();
    config->settings.endpoints = {kEndpoint};
    config->settings.pubkey = b64(key.public_file);
    // 1.2.3 is the baseline that offered versions are compared against, so offering 1.2.3 ends in
    // kUpToDate and offering 1.2.4 ends in a ready update.
    config->current_version = SemVer::parse("1.2.3").value();
    config->http = http;
    config->executable_path = [] { return Result<std::string>("/opt/tavrin/bin/tavrin-desktop"); };
    app.manage(config);
  }

  // The update host offers `version` with a package signed for it.
  void offer(const std::string& version, const std::string& package) {
    const std::string url = "https://updates.test/" + version + ".tar.gz";
    http->answer(url, 200, package);
    // The signature covers the package together with the text version:<version>, so serving
    // different bytes at the URL after offer() makes verification fail.
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "Notes " + version},
        {"platforms",
         {{"linux-x86_64", {{"url", url}, {"signature", b64(tool->sign(key, package, "version:" + version))}}}}}};
    // Answering the endpoint again replaces the earlier manifest, which lets one test offer
    // several versions in turn.
    http->answer(kEndpoint, 200, manifest.dump());
  }

  // spawn_check only queues the check, and draining the runtime runs it to its end before the
  // caller asserts.
  void check(bool manual) {
    spawn_check(app, manual);
    app.runtime().drain();
  }
  // Moves the scripted clock and then drains, so timers that fall due in the interval, such as the
  // 4 s tray reset or the 1800 s background round, have run.
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    app.runtime().drain();
  }
  // Returns a copy of the optional read through with_pending, so tests compare snapshots taken at
  // different moments.
  std::optional<ReadyUpdate> pending() {
    return state->with_pending([](const std::optional<ReadyUpdate>& p) { return p; });
  }
  std::vector<std::string> texts() { return item->texts(); }
  // Counts package downloads among all requested URLs: each URL ending in .tar.gz adds 1, so
  // manifest fetches are not counted.
  int package_requests() {
    int n = 0;
    for (const auto& url : http->urls()) n += url.ends_with(".tar.gz");
    return n;
  }

  FakeApp app;
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>(clock);
  // Starts with kTrayIdleText, so its recorded texts begin with the idle label.
  std::shared_ptr<FakeMenuItem> item = std::make_shared<FakeMenuItem>("check-update", kTrayIdleText);
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  // Suite-wide values set in SetUpTestSuite; inline statics need no definition outside the class.
  static inline MinisignTool* tool = nullptr;
  static inline MinisignTool::Key key;
};

TEST_F(UpdateChecks, a_found_update_is_kept_in_memory_announced_and_the_pill_job_posted) {
  offer("1.2.4", "package 1.2.4");
  check(true);
  const auto ready = pending();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->version, "1.2.4");
  EXPECT_EQ(ready->notes, "Notes 1.2.4");
  EXPECT_FALSE(ready->dismissed);
  ASSERT_TRUE(ready->update.has_value());
  EXPECT_EQ(std::string(ready->bytes->begin(), ready->bytes->end()), "package 1.2.4");
  EXPECT_THAT(texts(), ElementsAre(kTrayIdleText, kSearching, "Mettre à jour vers 1.2.4…"));
  EXPECT_EQ(app.run_pending_main_jobs(), 1);  // show_pill, on the main thread
  EXPECT_FALSE(state->checking.load());
  // "Mettre à jour vers …" is never reset by a timer.
  advance(3600s);
  EXPECT_EQ(item->text(), "Mettre à jour vers 1.2.4…");
  // The pill's information comes from the same pending update, so its version matches the tray
  // label.
  const auto info = current_pill_info(app);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->first.version, "1.2.4");
  EXPECT_FALSE(info->second);
}

TEST_F(UpdateChecks, manual_failure_and_no_update_say_so_then_return_to_idle_after_4_seconds) {
  struct Case {
    const char* name;
    std::function<void(UpdateChecks&)> host;
    const char* text;
  };
  // The cases run in order on one fixture, and each scripts the host before its own manual check;
  // unreachable forgets the endpoint, and later cases answer it again through offer().
  const std::vector<Case> cases = {
      {"unreachable", [](UpdateChecks& t) { t.http->forget(kEndpoint); }, kFailed},
      {"not_newer", [](UpdateChecks& t) { t.offer("1.2.3", "same"); }, kUpToDate},
      {"bad_signature",
       [](UpdateChecks& t) {
         t.offer("1.2.4", "signed bytes");
         // The manifest signs "signed bytes" but the host serves "other bytes", so the package
         // fails verification.
         t.http->answer("https://updates.test/1.2.4.tar.gz", 200, "other bytes");
       },
       kFailed},
      {"download_refused",
       [](UpdateChecks& t) {
         t.offer("1.2.4", "p");
         t.http->answer("https://updates.test/1.2.4.tar.gz", 500, "");
       },
       kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.host(*this);
    // Labels recorded by earlier cases are skipped from index before, so only this check's two
    // labels are compared.
    const std::size_t before = texts().size();
    check(true);
    const auto all = texts();
    EXPECT_THAT(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                ElementsAre(kSearching, c.text));
    // 3999 ms keeps the result label; the further 1 ms reaches exactly 4000 ms, when the reset to
    // idle fires.
    advance(3999ms);
    EXPECT_EQ(item->text(), c.text);
    advance(1ms);
    EXPECT_EQ(item->text(), kTrayIdleText);
    EXPECT_FALSE(pending().has_value());
    EXPECT_FALSE(state->checking.load());
    // No pill job is posted when no update is ready.
    EXPECT_EQ(app.run_pending_main_jobs(), 0);
  }
}

TEST_F(UpdateChecks, background_failure_and_no_update_leave_text_and_pending_alone) {
  offer("1.2.4", "p4");
  check(false);
  const auto kept = pending();
  ASSERT_TRUE(kept.has_value());
  const auto texts_before = texts();
  // Runs the pill job of the first found update, so the later zero count measures only the
  // background failures.
  app.run_pending_main_jobs();

  // Neither the current 1.2.3 nor the older 1.2.2 counts as an update, so the ready 1.2.4 stays.
  for (const auto& version : {std::string("1.2.3"), std::string("1.2.2")}) {
    offer(version, "old");
    check(false);
  }
  http->forget(kEndpoint);
  check(false);
  EXPECT_EQ(texts(), texts_before);
  // The byte buffers are compared by pointer, so equality shows that the same buffer was kept and
  // no new download replaced it.
  EXPECT_EQ(pending()->bytes, kept->bytes);
  EXPECT_EQ(app.run_pending_main_jobs(), 0);
  // A manual failure says so but keeps the ready update; the reset keeps the ready text.
  check(true);
  EXPECT_EQ(item->text(), kFailed);
  // With an update pending, the 4 s reset leaves the label as it is, so kFailed remains.
  advance(4s);
  EXPECT_EQ(item->text(), kFailed);
  EXPECT_EQ(pending()->bytes, kept->bytes);
}

TEST_F(UpdateChecks, the_same_version_is_reused_without_download_and_keeps_its_dismissal) {
  offer("1.2.4", "p4");
  check(false);
  // Marks the ready update dismissed, to show that later checks of the same version keep the flag.
  state->with_pending([](std::optional<ReadyUpdate>& p) { p->dismissed = true; });
  const auto first = pending();
  ASSERT_EQ(package_requests(), 1);

  for (bool manual : {false, true}) {
    check(manual);
    EXPECT_EQ(package_requests(), 1);
    EXPECT_EQ(pending()->bytes, first->bytes);
    EXPECT_TRUE(pending()->dismissed);
    EXPECT_EQ(item->text(), "Mettre à jour vers 1.2.4…");
  }
  EXPECT_EQ(app.run_pending_main_jobs(), 3);  // the pill job after every ready outcome
}

TEST_F(UpdateChecks, a_different_newer_version_replaces_the_ready_one_even_when_lower) {
  offer("1.3.0", "p130");
  check(false);
  state->with_pending([](std::optional<ReadyUpdate>& p) { p->dismissed = true; });
  // 1.2.4 is lower than the ready 1.3.0 but still above 1.2.3, so it replaces it, and the
  // dismissal goes with the old entry.
  offer("1.2.4", "p124");
  check(false);
  ASSERT_TRUE(pending().has_value());
  EXPECT_EQ(pending()->version, "1.2.4");
  EXPECT_FALSE(pending()->dismissed);
  EXPECT_EQ(std::string(pending()->bytes->begin(), pending()->bytes->end()), "p124");
  EXPECT_EQ(item->text(), "Mettre à jour vers 1.2.4…");
}

TEST_F(UpdateChecks, a_manual_check_during_a_background_check_does_nothing) {
  offer("1.2.4", "p4");
  // hold() keeps requests unanswered until release(), so the background check stays mid-request
  // with checking set.
  http->hold();
  // run_check runs on the calling thread, hence the separate thread for the background check.
  std::thread background([&] { run_check(app, false); });
  // Waits until the manifest request is in flight, so checking is set before the manual attempt.
  http->wait_for_requests(1);
  EXPECT_TRUE(state->checking.load());
  run_check(app, true);  // turned away at once
  EXPECT_THAT(texts(), ElementsAre(kTrayIdleText));
  http->release();
  background.join();
  EXPECT_THAT(texts(), ElementsAre(kTrayIdleText, "Mettre à jour vers 1.2.4…"));
  EXPECT_EQ(http->urls().size(), 2u);  // one manifest, one package: the manual check asked nothing
}

TEST_F(UpdateChecks, background_checks_start_after_6_seconds_then_1800_seconds_after_each_end) {
  // Offering the current version makes each round end with nothing to do, so only request counts
  // and waits matter here.
  offer("1.2.3", "same");
  start_background_checks(app);
  advance(5999ms);
  EXPECT_TRUE(http->urls().empty());
  advance(1ms);
  EXPECT_EQ(http->urls().size(), 1u);
  // A single 1800 s wait shows that the next round is timed from the end of this round.
  EXPECT_THAT(clock->waiting(), ElementsAre(1800s));
  advance(1799s);
  EXPECT_EQ(http->urls().size(), 1u);
  advance(1s);
  EXPECT_EQ(http->urls().size(), 2u);
  // A round that finds a check running ends at once and still waits 1800 s for the next.
  state->checking = true;
  advance(1800s);
  EXPECT_EQ(http->urls().size(), 2u);
  EXPECT_THAT(clock->waiting(), ElementsAre(1800s));
  state->checking = false;
  advance(1800s);
  EXPECT_EQ(http->urls().size(), 3u);
  EXPECT_THAT(texts(), ElementsAre(kTrayIdleText));  // background rounds say nothing
}

TEST_F(UpdateChecks, nothing_happens_without_the_update_state_and_a_missing_service_is_a_failure) {
  // With no UpdaterState, none of these calls has any visible effect.
  FakeApp bare;
  run_check(bare, true);
  reset_tray_label_later(bare);
  EXPECT_FALSE(current_pill_info(bare).has_value());

  // Has an UpdaterState but no managed UpdaterConfig; the check reports failure and clears
  // checking.
  FakeApp no_service;
  auto lone = std::make_shared<UpdaterState>(clock);
  auto lone_item = std::make_shared<FakeMenuItem>("check-update");
  lone->set_tray_item(lone_item);
  no_service.manage(lone);
  run_check(no_service, true);
  EXPECT_THAT(lone_item->texts(), ElementsAre(kSearching, kFailed));
  EXPECT_FALSE(lone->checking.load());
}

TEST_F(UpdateChecks, tray_text_failures_are_ignored_and_a_new_item_replaces_the_old) {
  // Setting fail makes the item's label writes fail, yet the check still stores the update.
  item->fail = "gone";
  offer("1.2.4", "p4");
  check(true);
  EXPECT_TRUE(pending().has_value());
  auto replacement = std::make_shared<FakeMenuItem>("check-update");
  // The check writes to whichever item the state holds at that moment, so the replacement receives
  // both labels.
  state->set_tray_item(replacement);
  check(true);
  EXPECT_THAT(replacement->texts(), ElementsAre(kSearching, "Mettre à jour vers 1.2.4…"));
}

TEST_F(UpdateChecks, a_host_that_holds_the_manifest_ends_the_check_as_a_failure_and_later_checks_run) {
  struct Case {
    const char* name;
    testing::LoopbackHttpServer::Answer answer;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      // Nothing comes: the client's stall time gives up.
      {"stalled", {200, "", true}, kManifestDeadline},
      // It would all come in about 2 s, saying "no newer release": the manifest's deadline gives up.
      {"trickled",
       {.status = 200, .body = R"({"version": "1.2.3", "url": "https://h/p", "signature": "c2ln"})", .trickle = 30ms},
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer server;
    server.answer("/updater.json", c.answer);
    // Changes the shared config in place, so the second check of each case also uses the loopback
    // endpoint.
    auto config = app.state<UpdaterConfig>();
    config->settings.endpoints = {server.url("/updater.json")};
    config->settings.dangerous_insecure_transport_protocol = true;  // the loopback host speaks plain http
    config->manifest_deadline = c.deadline;
    config->http = std::make_shared<platform::CurlHttpClient>(
        platform::CurlHttpOptions{"tavrin-updater/1.2.3", std::chrono::seconds(5), std::chrono::seconds(1)});
    const std::size_t before = texts().size();
    check(true);
    const auto all = texts();
    EXPECT_THAT(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                ElementsAre(kSearching, kFailed));
    EXPECT_FALSE(state->checking.load());
    // A 204 with an empty body ends in kUpToDate, and the second recorded request shows that the
    // failed check did not block later ones.
    server.answer("/updater.json", {204, ""});
    check(true);
    EXPECT_EQ(item->text(), kUpToDate);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(UpdateChecks, the_program_s_end_ends_a_check_that_waits_on_the_update_host) {
  offer("1.2.4", "p4");
  http->hold();  // the host never answers
  spawn_check(app, true);
  http->wait_for_requests(1);
  // Calling on_exit on a newly built service, given the app, ends the held check; it reports
  // failure and leaves no pending update.
  UpdateService(nlohmann::json::object(), "1.2.3").on_exit(app);
  app.runtime().drain();
  EXPECT_THAT(texts(), ElementsAre(kTrayIdleText, kSearching, kFailed));
  EXPECT_FALSE(state->checking.load());
  EXPECT_FALSE(pending().has_value());
}

}  // namespace
}  // namespace tavrin
