#pragma once
// The window-state store: remembers the geometry and state of every window but the update
// pill from one run to the next, in one JSON file per user.
//
// Threading: the shell calls the service's hooks on the main thread. The file is read on the
// runtime's blocking pool from set-up on; the first window's restore waits for that read. While
// the program runs, the file is written on the blocking pool a moment after windows move or
// change size; the write at exit is made on the calling thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"
#include "platform/window.h"
#include "support/result.h"

namespace tavrin {

// One window's record, numbers in physical pixels. The default record stands for "nothing
// usable recorded".
struct WindowRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

using WindowStateTable = std::map<std::string, WindowRecord, std::less<>>;

// The file's text to a table; any error anywhere gives nullopt (the file counts as absent).
std::optional<WindowStateTable> parse_window_state(std::string_view text);
// The table as the file holds it: two-space pretty JSON, the ten keys in order.
std::string serialize_window_state(const WindowStateTable& table);

// Where a record puts the window's outer frame: its position (the one before the last move
// when it was maximized) if one of the frame's four corners lies on a monitor, else nullopt.
std::optional<platform::Position> restored_position(const WindowRecord& record,
                                                    const std::vector<platform::Monitor>& monitors);

// `.window-state.json` in the application's data folder: $XDG_DATA_HOME/{identifier} when
// XDG_DATA_HOME is an absolute path, else ~/.local/share/{identifier}, the home folder from HOME,
// else from the user database. nullopt when no home folder can be found.
std::optional<std::filesystem::path> window_state_file(std::string_view app_identifier);

// Replaces `file` with `content` so that a reader sees the old file or the new one, never a
// part: written to a temporary file in the same folder, flushed, renamed over the old one.
// Creates the folder and its parents when missing, and removes the temporary files that an
// earlier write, cut short by the end of its process, left behind.
Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

class WindowStateService final : public platform::Service {
 public:
  using Locate = std::function<std::optional<std::filesystem::path>()>;
  // `locate` names the file (at set-up and at each write); windows whose labels are in
  // `denied` are neither restored nor recorded. Besides the write at exit, the file is written
  // `save_delay` after the last change of a record by a window event.
  WindowStateService(Locate locate, std::set<std::string, std::less<>> denied,
                     std::chrono::milliseconds save_delay = std::chrono::seconds(1));

  std::string_view name() const override { return "window-state"; }
  Result<void> setup(platform::App& app) override;
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App& app, const std::shared_ptr<platform::Window>& window) override;
  void on_exit(platform::App& app) override;
  // Its page commands are granted to no page.
  bool handle_command(platform::App&, platform::PageCall&) override { return false; }

  // Brings every record of an existing window up to date and writes the file.
  Result<void> save(platform::App& app);
  WindowStateTable table() const;

  struct State;

 private:
  Locate locate_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
