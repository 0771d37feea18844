/*
 * Tests the window-state store: reading and writing the JSON table of per-label window records,
 * the rule for whether a saved position lies on a monitor, the service that restores records onto
 * new windows and tracks their moves, resizes and close requests, and the helpers that replace and
 * locate the file. Service tests build a WindowStateService whose file lies in a fresh temporary
 * folder, call setup, then open windows on a FakeApp and hand each to on_window_created.
 * FakeWindow logs every action applied to it and lets a test deliver events, fail named queries or
 * hold events back until settle. Records are written as ten values in the order width, height, x,
 * y, prev_x, prev_y, maximized, visible, decorated, fullscreen, the same order the array form of
 * the file uses.
 */
#include "lib/window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "support/fake_app.h"

namespace tavrin {
namespace {

using testing::FakeApp;
using testing::FakeWindow;
namespace fs = std::filesystem;

// Owns a uniquely named folder under /tmp for one test and removes it, with everything inside,
// when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/tavrin-ws-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the file as raw bytes; when the file cannot be opened nothing is inserted and the result
// is an empty string, which the polling loop below relies on before the first write.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first so a test can seed the file before the service has ever made
// its folder.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// The ten keys without braces, so a case can splice, drop or replace one field; the values match
// kRecord one for one.
const std::string kFields =
    R"("width": 1360, "height": 880, "x": 280, "y": 100, "prev_x": 10, "prev_y": 20, "maximized": false, )"
    R"("visible": true, "decorated": true, "fullscreen": false)";
const WindowRecord kRecord{1360, 880, 280, 100, 10, 20, false, true, true, false};

// Wraps field text into a table holding a single record labelled main.
std::string one(const std::string& fields) { return R"({"main": {)" + fields + "}}"; }

// Replaces the first occurrence only; the text must contain it, since npos as the position makes
// std::string::replace throw out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// ---- reading -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<WindowStateTable> expected;  // nullopt: the whole file counts as absent
};

// Each case pairs a text with the table parse_window_state must return, or nullopt when the whole
// text is rejected.
TEST(WindowStateFile, reading_accepts_only_complete_well_typed_records) {
  WindowRecord lowest = kRecord;
  // The least 32-bit signed x and the greatest 32-bit unsigned width are the ends of the accepted
  // range; the cases one past them (4294967296, -1, -2147483649, 2147483648) must be rejected.
  lowest.x = -2147483648;
  lowest.width = 4294967295u;
  // The case with one bad record among good ones shows that a single invalid record discards the
  // whole table, not only that record.
  const std::vector<ReadCase> cases = {
      {"object form", one(kFields), WindowStateTable{{"main", kRecord}}},
      {"keys in another order",
       one(R"("fullscreen": false, "decorated": true, "visible": true, "maximized": false, "prev_y": 20, )"
           R"("prev_x": 10, "y": 100, "x": 280, "height": 880, "width": 1360)"),
       WindowStateTable{{"main", kRecord}}},
      {"array form", R"({"main": [1360, 880, 280, 100, 10, 20, false, true, true, false]})",
       WindowStateTable{{"main", kRecord}}},
      {"extra keys ignored whatever their value",
       one(R"("title": "x", "extra": {"a": [1, {"b": [2.5, null]}]}, "more": [[]], )" + kFields + R"(, "z": -1.5)"),
       WindowStateTable{{"main", kRecord}}},
      {"extent of the number types",
       one(replaced(replaced(kFields, "\"x\": 280", "\"x\": -2147483648"), "\"width\": 1360", "\"width\": 4294967295")),
       WindowStateTable{{"main", lowest}}},
      {"whitespace around the value", " \n\t" + one(kFields) + "\r\n ", WindowStateTable{{"main", kRecord}}},
      {"empty table", "{}", WindowStateTable{}},
      {"missing key", one(replaced(kFields, R"("prev_y": 20, )", "")), std::nullopt},
      {"repeated key", one(kFields + R"(, "x": 280)"), std::nullopt},
      {"width above 32 bits", one(replaced(kFields, "\"width\": 1360", "\"width\": 4294967296")), std::nullopt},
      {"negative width", one(replaced(kFields, "\"width\": 1360", "\"width\": -1")), std::nullopt},
      {"x below 32 bits", one(replaced(kFields, "\"x\": 280", "\"x\": -2147483649")), std::nullopt},
      {"y above 32 bits", one(replaced(kFields, "\"y\": 100", "\"y\": 2147483648")), std::nullopt},
      {"number with a fraction", one(replaced(kFields, "\"height\": 880", "\"height\": 880.0")), std::nullopt},
      {"number for a boolean", one(replaced(kFields, "\"visible\": true", "\"visible\": 1")), std::nullopt},
      {"text for a number", one(replaced(kFields, "\"x\": 280", "\"x\": \"280\"")), std::nullopt},
      {"null for a number", one(replaced(kFields, "\"x\": 280", "\"x\": null")), std::nullopt},
      {"object for a number", one(replaced(kFields, "\"x\": 280", "\"x\": {}")), std::nullopt},
      {"text after the closing brace", one(kFields) + "x", std::nullopt},
      {"a second value", one(kFields) + " {}", std::nullopt},
      {"cut short, as by a broken write", one(kFields).substr(0, 60), std::nullopt},
      {"empty file", "", std::nullopt},
      {"top level is an array", "[" + one(kFields) + "]", std::nullopt},
      {"record is a number", R"({"main": 3})", std::nullopt},
      {"array of nine values", R"({"main": [1360, 880, 280, 100, 10, 20, false, true, true]})", std::nullopt},
      {"array of eleven values", R"({"main": [1360, 880, 280, 100, 10, 20, false, true, true, false, false]})",
       std::nullopt},
      {"one bad record among good ones",
       R"({"page-0": [1, 2, 3, 4, 5, 6, false, true, true, false], "main": {"width": 1}})", std::nullopt},
      {"comment", "/* */" + one(kFields), std::nullopt},
      {"invalid UTF-8 in a label", "{\"m\xff\": {" + kFields + "}}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags any failing expectation with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_window_state(c.text), c.expected);
  }
}

// ---- writing -------------------------------------------------------------------------------

TEST(WindowStateFile, writing_is_two_space_pretty_json_with_the_ten_keys_in_order) {
  // An empty table is written as exactly two characters, with no newline.
  EXPECT_EQ(serialize_window_state({}), "{}");
  // The quote and backslash in the third label test escaping, and its value-initialised record
  // shows the defaults written out: zeros, not maximized, visible, decorated, not fullscreen. The
  // expected text lists labels in sorted order, not in the order given here.
  const WindowStateTable table = {{"main", kRecord},
                                  {"page-0", {800, 600, -1920, -5, 0, 0, true, false, false, true}},
                                  {"a\"b\\", {}}};
  const std::string expected = R"({
  "a\"b\\": {
    "width": 0,
    "height": 0,
    "x": 0,
    "y": 0,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  },
  "main": {
    "width": 1360,
    "height": 880,
    "x": 280,
    "y": 100,
    "prev_x": 10,
    "prev_y": 20,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  },
  "page-0": {
    "width": 800,
    "height": 600,
    "x": -1920,
    "y": -5,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  }
})";
  EXPECT_EQ(serialize_window_state(table), expected);
  // Parsing the written text gives back the same table, so the two functions round-trip.
  EXPECT_EQ(parse_window_state(expected), table);
}

// ---- the monitor rule ----------------------------------------------------------------------

TEST(WindowStateFile, a_position_is_restored_only_when_a_corner_lies_on_a_monitor) {
  // Two monitors side by side as {position, size}: the first covers x 0 to 1919 and y 0 to 1079,
  // the second x 1920 to 4479 and y 0 to 1439.
  const std::vector<platform::Monitor> monitors = {{{0, 0}, {1920, 1080}}, {{1920, 0}, {2560, 1440}}};
  struct Case {
    const char* name;
    WindowRecord record;
    std::optional<platform::Position> expected;
  };
  // A plain, visible, decorated, not maximized record at the given place and size, with the
  // previous position zero.
  auto at = [](int x, int y, unsigned w, unsigned h) { return WindowRecord{w, h, x, y, 0, 0, false, true, true, false}; };
  // A window's far corner is x+width, y+height, while a monitor ends before position+size:
  // at(-600, 0, 600, 100) has its corner at (0, 100), on the first monitor, but at(-601, ...)
  // reaches only x -1. At(100, 1080, ...) has y 1080 and x below 1920, so neither corner falls on
  // either monitor.
  const std::vector<Case> cases = {
      {"inside the first monitor", at(100, 50, 800, 600), platform::Position{100, 50}},
      {"only the bottom-right corner on a monitor", at(-500, -300, 600, 400), platform::Position{-500, -300}},
      {"only the top-left corner on the second monitor", at(4000, 1000, 1000, 1000), platform::Position{4000, 1000}},
      {"right edge touching the monitor's left edge", at(-600, 0, 600, 100), platform::Position{-600, 0}},
      {"one pixel short of the monitor", at(-601, 0, 600, 100), std::nullopt},
      {"below the first monitor, left of the second", at(100, 1080, 100, 100), std::nullopt},
      {"on a disconnected screen", at(5000, 0, 800, 600), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restored_position(c.record, monitors), c.expected);
  }
  // For a maximized record the prev_x and prev_y pair is both what is checked and what is
  // returned; at -3000 with width 800 the window spans x -3000 to -2200, left of every monitor.
  WindowRecord maximized = at(0, 0, 800, 600);
  maximized.maximized = true;
  maximized.prev_x = 300;
  maximized.prev_y = 200;
  EXPECT_EQ(restored_position(maximized, monitors), (platform::Position{300, 200}));
  maximized.prev_x = -3000;  // the position before the last move decides, not the maximized one
  EXPECT_EQ(restored_position(maximized, monitors), std::nullopt);
}

// ---- the service ---------------------------------------------------------------------------

class WindowStateServiceTest : public ::testing::Test {
 protected:
  // The folder under the temporary directory does not exist yet, so the service must create it
  // when it writes.
  fs::path file() const { return dir_.path() / "com.dulvix.tavrin" / ".window-state.json"; }

  // Builds a service whose path source always returns file() and which excludes the label
  // update-pill; setup has to succeed before any window is handed over.
  std::unique_ptr<WindowStateService> start(FakeApp& app) {
    auto service = std::make_unique<WindowStateService>([this] { return std::optional(file()); },
                                                        std::set<std::string, std::less<>>{"update-pill"});
    EXPECT_TRUE(service->setup(app).has_value());
    return service;
  }

  // A window as the shell creates it (shown at its default place), then handed to the store.
  FakeWindow* open(FakeApp& app, WindowStateService& service, const std::string& label,
                   std::function<void(FakeWindow&)> prepare = {}) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.inner_size = {1360, 880};
    (void)app.create_window(spec);
    FakeWindow* window = app.fake_window(label);
    // Setting the place after creation mimics the shell putting the window at its default spot,
    // which becomes the record when nothing is restored.
    window->position = {280, 100};
    window->frame = {0, 30};
    // prepare runs before the handover so that failing queries and action hooks are already in
    // place while the restore runs.
    if (prepare) prepare(*window);
    service.on_window_created(app, app.window(label));
    return window;
  }

  TempDir dir_;
  FakeApp app_;
};

// With no file there is nothing to restore, so only show and focus run, and the record is read
// from the window as it stands with a zero previous position.
TEST_F(WindowStateServiceTest, without_a_file_the_window_keeps_its_place_and_becomes_its_record) {
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(service->table().at("main"), (WindowRecord{1360, 880, 280, 100, 0, 0, false, true, true, false}));
}

// A record equal to the defaults is treated as absent: the window is shown as it is and its real
// width 1360 replaces the stored 0.
TEST_F(WindowStateServiceTest, a_default_record_counts_as_none) {
  write_file(file(), one(R"("width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false, )"
                         R"("visible": true, "decorated": true, "fullscreen": false)"));
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"show", "focus"}));
  EXPECT_EQ(service->table().at("main").width, 1360u);
}

// The record is maximized with x and y 0 and prev 300,200, so the move goes to the previous place;
// steps run as decorations, move, resize, maximize, fullscreen, show, focus, and decorations:0
// comes from the stored decorated false.
TEST_F(WindowStateServiceTest, a_record_is_applied_in_order_and_a_maximized_window_goes_to_its_previous_place) {
  write_file(file(), R"({"main": [1500, 900, 0, 0, 300, 200, true, true, false, false]})");
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"decorations:0", "move:300,200", "resize:1500,900", "maximize",
                                                     "fullscreen:0", "show", "focus"}));
}

// The record is maximized, so prev 6100,200 decides; the test expects that to be off every
// monitor, so the move is skipped while the other steps still run and the window keeps its place
// at 280,100.
TEST_F(WindowStateServiceTest, a_position_on_no_monitor_is_dropped_and_the_rest_restored) {
  write_file(file(), R"({"main": [1500, 900, 6000, 100, 6100, 200, true, true, true, true]})");
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"decorations:1", "resize:1500,900", "maximize", "fullscreen:1",
                                                     "show", "focus"}));
  EXPECT_EQ(main->position, (platform::Position{280, 100}));
}

// main is recorded hidden, so its restore stops after fullscreen with no hide and no show or
// focus; page-0 fails set_inner_size, so the resize step ends its restore and nothing after the
// move runs.
TEST_F(WindowStateServiceTest, restoring_never_hides_and_a_failing_step_ends_the_restore) {
  write_file(file(), R"({"main": [1500, 900, 0, 0, 10, 20, true, false, true, false],)"
                     R"( "page-0": [1500, 900, 0, 0, 10, 20, true, true, true, false]})");
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"decorations:1", "move:10,20", "resize:1500,900", "maximize",
                                                     "fullscreen:0"}));
  FakeWindow* popup = open(app_, *service, "page-0", [](FakeWindow& w) { w.failing.insert("set_inner_size"); });
  EXPECT_EQ(popup->actions, (std::vector<std::string>{"decorations:1", "move:10,20"}));
}

// An excluded window gets no actions and no listeners, so its events change nothing, yet save
// writes its record as it was read from the file.
TEST_F(WindowStateServiceTest, the_update_pill_is_never_restored_nor_recorded) {
  write_file(file(), R"({"update-pill": [520, 66, 10, 20, 0, 0, false, true, true, false]})");
  auto service = start(app_);
  FakeWindow* pill = open(app_, *service, "update-pill");
  EXPECT_TRUE(pill->actions.empty());
  EXPECT_TRUE(pill->listeners.empty());
  pill->deliver({platform::WindowEvent::Moved{{1, 2}}});
  pill->deliver({platform::WindowEvent::CloseRequested{}});
  ASSERT_TRUE(service->save(app_).has_value());
  EXPECT_EQ(parse_window_state(read_file(file())),
            (WindowStateTable{{"update-pill", {520, 66, 10, 20, 0, 0, false, true, true, false}}}));

  // Second part: with no file to carry it over and the window recreated on a fresh service, an
  // excluded label never gets a record, and the saved table is empty.
  fs::remove(file());
  auto fresh = start(app_);
  // The label is removed first so that it can be created again on the same app.
  app_.remove_window("update-pill");
  open(app_, *fresh, "update-pill");
  ASSERT_TRUE(fresh->save(app_).has_value());
  EXPECT_EQ(read_file(file()), "{}");
}

// Each recorded move stores the old x and y as prev_x and prev_y, including while maximized: the
// move to 400,300 leaves 280,100 behind, and the maximized move to 0,0 leaves 400,300.
TEST_F(WindowStateServiceTest, moves_keep_the_previous_position_also_while_maximized) {
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  main->deliver({platform::WindowEvent::Moved{{400, 300}}});
  main->maximized = true;
  main->deliver({platform::WindowEvent::Moved{{0, 0}}});
  const WindowRecord r = service->table().at("main");
  EXPECT_EQ((std::array{r.x, r.y, r.prev_x, r.prev_y}), (std::array{0, 0, 400, 300}));

  // Moves of a minimized window are ignored, so the off-screen -32000 position never reaches the
  // record.
  main->minimized = true;
  main->deliver({platform::WindowEvent::Moved{{-32000, -32000}}});
  EXPECT_EQ(service->table().at("main").x, 0);
  main->failing.insert("is_minimized");  // a failing query counts as not minimized
  main->deliver({platform::WindowEvent::Moved{{5, 6}}});
  EXPECT_EQ(service->table().at("main").x, 5);
}

// Only a window that is maximized while resizable and decorated keeps its earlier size; maximized
// but not resizable or undecorated counts as a normal resize, and a failing is_maximized or
// is_minimized counts as false.
TEST_F(WindowStateServiceTest, resizes_are_recorded_unless_minimized_or_truly_maximized) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> state;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"normal", [](FakeWindow&) {}, true},
      {"maximized", [](FakeWindow& w) { w.maximized = true; }, false},
      {"maximized but not resizable", [](FakeWindow& w) {
         w.maximized = true;
         w.resizable = false;
       }, true},
      {"maximized without decorations",
       [](FakeWindow& w) {
         w.maximized = true;
         w.decorated = false;
       },
       true},
      {"maximized, query failing",
       [](FakeWindow& w) {
         w.maximized = true;
         w.failing.insert("is_maximized");
       },
       true},
      {"minimized", [](FakeWindow& w) { w.minimized = true; }, false},
      {"minimized, query failing",
       [](FakeWindow& w) {
         w.minimized = true;
         w.failing.insert("is_minimized");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case gives a clean main window; the shared file path is safe because no
    // file is written here.
    FakeApp app;
    auto service = start(app);
    FakeWindow* main = open(app, *service, "main");
    c.state(*main);
    // The event carries 1x1 while the window reports 1000x700, and a recorded 1000 shows the size
    // is taken from the window rather than from the event.
    main->size = {1000, 700};
    main->deliver({platform::WindowEvent::Resized{{1, 1}}});
    const WindowRecord r = service->table().at("main");
    EXPECT_EQ(r.width, c.recorded ? 1000u : 1360u);
    EXPECT_EQ(r.height, c.recorded ? 700u : 880u);
  }
}

// Only when the inner_size query fails does the service fall back to the size carried by the
// event.
TEST_F(WindowStateServiceTest, a_resize_takes_the_event_size_when_the_window_cannot_tell_its_own) {
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  main->failing.insert("inner_size");
  main->deliver({platform::WindowEvent::Resized{{1111, 777}}});
  EXPECT_EQ(service->table().at("main").width, 1111u);
  EXPECT_EQ(service->table().at("main").height, 777u);
}

TEST_F(WindowStateServiceTest, events_caused_by_the_restore_do_not_change_the_record) {
  write_file(file(), R"({"main": [1500, 900, 10, 20, 0, 0, false, true, true, false]})");
  auto service = start(app_);
  // The hook fires after every restore action and delivers a stray move and resize straight away,
  // so the record must still equal the file's record after the restore.
  FakeWindow* main = open(app_, *service, "main", [](FakeWindow& w) {
    w.on_action = [&w](const std::string&) {
      w.deliver({platform::WindowEvent::Moved{{999, 999}}});
      w.deliver({platform::WindowEvent::Resized{{2, 2}}});
    };
  });
  main->size = {2, 2};
  EXPECT_EQ(service->table().at("main"), (WindowRecord{1500, 900, 10, 20, 0, 0, false, true, true, false}));
  main->deliver({platform::WindowEvent::Moved{{30, 40}}});  // afterwards they count again
  EXPECT_EQ(service->table().at("main").x, 30);
}

// answers_later holds events in later until settle releases them; the hook queues an echo of each
// move and resize and a full-screen-sized resize after maximize, ahead of the two events already
// queued for the shell's default place.
TEST_F(WindowStateServiceTest, events_the_window_system_sends_later_for_the_restore_do_not_change_the_record) {
  // What X11 sends after a restore, well after the calls returned: the window where the shell
  // first put it, then where the restore asked, then maximized before its state says so.
  struct Case {
    const char* name;
    std::string file;
    WindowRecord expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"main": [1200, 800, 300, 150, 0, 0, false, true, true, false]})",
       {1200, 800, 300, 150, 0, 0, false, true, true, false}},
      {"maximized", R"({"main": [1200, 800, 0, 0, 300, 150, true, true, true, false]})",
       {1200, 800, 0, 0, 300, 150, true, true, true, false}},
      {"no record yet", "", {1360, 880, 280, 100, 0, 0, false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    // All cases share the fixture's folder, so the previous case's file is removed first.
    fs::remove(file());
    // An empty string here means no file at all, not an empty file, which would be rejected as
    // broken.
    if (!c.file.empty()) write_file(file(), c.file);
    auto service = start(app);
    FakeWindow* main = open(app, *service, "main", [](FakeWindow& w) {
      w.answers_later = true;
      w.later.push_back({platform::WindowEvent::Moved{{280, 100}}});
      w.later.push_back({platform::WindowEvent::Resized{{1360, 880}}});
      w.on_action = [&w](const std::string& action) {
        if (action.starts_with("move:")) w.later.push_back({platform::WindowEvent::Moved{w.position}});
        if (action.starts_with("resize:")) w.later.push_back({platform::WindowEvent::Resized{w.size}});
        if (action == "maximize") w.later.push_back({platform::WindowEvent::Resized{{1920, 1050}}});
      };
    });
    main->maximized = false;  // its state comes after the maximized size
    main->settle();
    main->maximized = c.expected.maximized;
    EXPECT_EQ(service->table().at("main"), c.expected);
    main->deliver({platform::WindowEvent::Moved{{30, 40}}});  // once settled, moves count again
    EXPECT_EQ(service->table().at("main").x, 30);
  }
}

// The third argument sets the delay after the last event before the file is written.
TEST_F(WindowStateServiceTest, the_file_is_kept_current_a_moment_after_the_window_stops_moving) {
  auto service = std::make_unique<WindowStateService>([this] { return std::optional(file()); },
                                                      std::set<std::string, std::less<>>{"update-pill"},
                                                      std::chrono::milliseconds(20));
  ASSERT_TRUE(service->setup(app_).has_value());
  FakeWindow* main = open(app_, *service, "main");
  for (int x : {10, 20, 30}) {
    main->position = {x, 5};
    main->deliver({platform::WindowEvent::Moved{{x, 5}}});
  }
  main->size = {1000, 700};
  main->deliver({platform::WindowEvent::Resized{{1000, 700}}});
  // Written on the blocking pool from a job of the main thread; no exit needed.
  const auto expected = serialize_window_state({{"main", {1000, 700, 30, 5, 20, 5, false, true, true, false}}});
  // The generous limit keeps slow machines from failing, and the loop ends as soon as the content
  // matches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(file()) != expected && std::chrono::steady_clock::now() < deadline) {
    // The write is started from a job on the main thread, so pending main jobs have to be run for
    // it to happen at all.
    app_.run_pending_main_jobs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file(file()), expected);
  // The folder holds one entry, so no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator{}), 1)
      << "only the file itself";
}

// A close request reads every field from the window; with is_decorated failing nothing changes, so
// the record keeps the tracked move to 50,60 with prev 280,100 and the original size.
TEST_F(WindowStateServiceTest, a_close_request_updates_the_whole_record_and_a_failing_query_changes_nothing) {
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  main->deliver({platform::WindowEvent::Moved{{50, 60}}});
  main->position = {70, 80};
  main->size = {1000, 700};
  main->visible = false;
  main->fullscreen = true;
  main->failing.insert("is_decorated");
  main->deliver({platform::WindowEvent::CloseRequested{}});
  EXPECT_EQ(service->table().at("main"), (WindowRecord{1360, 880, 50, 60, 280, 100, false, true, true, false}));

  // Once every query succeeds the close request takes size, position, visible and fullscreen from
  // the window, and the previous position stays 280,100, since a close request does not shift it.
  main->failing.clear();
  main->deliver({platform::WindowEvent::CloseRequested{}});
  EXPECT_EQ(service->table().at("main"), (WindowRecord{1000, 700, 70, 80, 280, 100, false, false, true, true}));
}

// The fields change without any event; save reads the maximized flag from the window but keeps the
// tracked geometry of a minimized or maximized window, not the -32000 or full-screen values.
TEST_F(WindowStateServiceTest, geometry_is_kept_from_before_the_window_was_minimized_or_maximized) {
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  FakeWindow* popup = open(app_, *service, "page-0");
  main->minimized = true;
  main->position = {-32000, -32000};
  popup->maximized = true;
  popup->size = {1920, 1050};
  popup->position = {0, 0};
  ASSERT_TRUE(service->save(app_).has_value());
  const auto table = parse_window_state(read_file(file()));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("main"), (WindowRecord{1360, 880, 280, 100, 0, 0, false, true, true, false}));
  EXPECT_EQ(table->at("page-0"), (WindowRecord{1360, 880, 280, 100, 0, 0, true, true, true, false}));
}

TEST_F(WindowStateServiceTest, what_one_run_writes_the_next_run_restores) {
  {
    FakeApp app;
    auto service = start(app);
    FakeWindow* main = open(app, *service, "main");
    open(app, *service, "page-0");
    main->deliver({platform::WindowEvent::Moved{{600, 400}}});
    main->position = {600, 400};
    main->size = {1000, 700};
    main->deliver({platform::WindowEvent::Resized{{1000, 700}}});
    main->visible = false;  // hidden by its close button
    app.remove_window("page-0");  // a closed pop-up keeps its last record
    service->on_exit(app);
  }
  EXPECT_EQ(read_file(file()), serialize_window_state({{"main", {1000, 700, 600, 400, 280, 100, false, false, true, false}},
                                                       {"page-0", {1360, 880, 280, 100, 0, 0, false, true, true, false}}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator{}), 1)
      << "only the file itself";

  FakeApp app;
  auto service = start(app);
  FakeWindow* main = open(app, *service, "main");
  // The second run restores the first run's record; it was recorded hidden, so show and focus are
  // left out, yet nothing hides the window.
  EXPECT_EQ(main->actions,
            (std::vector<std::string>{"decorations:1", "move:600,400", "resize:1000,700", "fullscreen:0"}));
  EXPECT_TRUE(main->visible) << "a window recorded hidden still opens visible";
}

// A file with text after the table is treated as absent: the window is only shown, and on_exit
// writes its current record over the broken file.
TEST_F(WindowStateServiceTest, a_broken_file_is_ignored_and_replaced_at_the_next_exit) {
  write_file(file(), one(kFields) + "garbage");
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"show", "focus"}));
  service->on_exit(app_);
  EXPECT_EQ(parse_window_state(read_file(file())),
            (WindowStateTable{{"main", {1360, 880, 280, 100, 0, 0, false, true, true, false}}}));
}

// save fails when any query fails and leaves the existing file exactly as it was.
TEST_F(WindowStateServiceTest, a_failing_query_at_exit_leaves_the_previous_file) {
  const std::string before = R"({"main": [1500, 900, 10, 20, 0, 0, false, true, true, false]})";
  write_file(file(), before);
  auto service = start(app_);
  FakeWindow* main = open(app_, *service, "main");
  main->failing.insert("is_fullscreen");
  EXPECT_FALSE(service->save(app_).has_value());
  EXPECT_EQ(read_file(file()), before);
}

// Replacing creates the missing folders a and b, and the second call overwrites the first with no
// temporary left behind.
TEST(WindowStateWrite, replacing_creates_the_folders_leaves_no_temporary_and_fails_cleanly) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / ".window-state.json";
  ASSERT_TRUE(replace_file(file, "{}").has_value());
  ASSERT_TRUE(replace_file(file, "{\n}").has_value());
  EXPECT_EQ(read_file(file), "{\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  // Left by writes cut short by a kill: taken away; names that only look alike stay.
  const std::vector<std::string> leftovers = {".window-state.json.a1B2c3", ".window-state.json.ZZZZZZ"};
  const std::vector<std::string> others = {".window-state.json.bak", ".window-state.json.a1B2c34",
                                           ".window-state.json.a1-2c3", "other.json.a1B2c3"};
  for (const auto& name : leftovers) write_file(file.parent_path() / name, "{");
  for (const auto& name : others) write_file(file.parent_path() / name, "{");
  ASSERT_TRUE(replace_file(file, "{}").has_value());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.insert(entry.path().filename().string());
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert(".window-state.json");
  EXPECT_EQ(names, expected);

  write_file(dir.path() / "plain", "x");
  // The parent path is a plain file, so the folders cannot be created and the call fails.
  EXPECT_FALSE(replace_file(dir.path() / "plain" / ".window-state.json", "{}").has_value());
  // A non-empty folder with the file's name blocks the replacement; the call fails and leaves only
  // that folder behind.
  fs::create_directories(dir.path() / "taken" / ".window-state.json" / "inside");  // a folder in the way
  EXPECT_FALSE(replace_file(dir.path() / "taken" / ".window-state.json", "{}").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "taken"), fs::directory_iterator{}), 1);
}

TEST(WindowStateWrite, the_file_lives_in_the_data_folder_of_the_application) {
  // Saves each variable on construction and restores or unsets it on destruction, so the process
  // environment is the same after the test.
  struct Env {
    const char* name;
    std::optional<std::string> saved;
    explicit Env(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) saved = v;
    }
    ~Env() { saved ? (void)setenv(name, saved->c_str(), 1) : (void)unsetenv(name); }
  } xdg("XDG_DATA_HOME"), home("HOME");
  setenv("HOME", "/home/ana", 1);
  setenv("XDG_DATA_HOME", "/data/ana", 1);
  // An absolute XDG_DATA_HOME is used as the data folder, with the application id as a subfolder
  // holding the file.
  EXPECT_EQ(window_state_file("com.dulvix.tavrin"), fs::path("/data/ana/com.dulvix.tavrin/.window-state.json"));
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  // A relative XDG_DATA_HOME, like an unset one, falls back to .local/share under HOME.
  EXPECT_EQ(window_state_file("com.dulvix.tavrin"), fs::path("/home/ana/.local/share/com.dulvix.tavrin/.window-state.json"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(window_state_file("com.dulvix.tavrin"), fs::path("/home/ana/.local/share/com.dulvix.tavrin/.window-state.json"));
  unsetenv("HOME");  // from the user database
  const auto from_database = window_state_file("id");
  ASSERT_TRUE(from_database);
  // The home folder taken from the user database differs between machines, so only the file name
  // and an absolute path are checked.
  EXPECT_EQ(from_database->filename(), ".window-state.json");
  EXPECT_TRUE(from_database->is_absolute());
}

}  // namespace
}  // namespace tavrin
