#include "lib/window_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/app.h"

namespace tavrin {
namespace {

constexpr std::array<std::string_view, 10> kKeys = {"width",  "height",    "x",       "y",         "prev_x",
                                                    "prev_y", "maximized", "visible", "decorated", "fullscreen"};

// A file larger than this is not one the program wrote; reading it would only cost memory.
constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;

using Json = nlohmann::json;

// Reads the file strictly through nlohmann's event interface, which sees repeated keys and
// the exact kind of every number (the document form would hide both).
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  WindowStateTable table;

  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(std::int64_t(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::uint64_t(value)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::monostate{}); }
  bool string(string_t&) override { return scalar(std::monostate{}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (skipping_ > 0) return true;
    if (depth_ == 1) {
      label_ = key;
      return true;
    }
    // depth 2, inside a record written as an object
    field_ = -1;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (kKeys[i] == key) field_ = int(i);
    if (field_ < 0) return true;  // another key: its value is ignored
    if (seen_ & (1u << field_)) return false;
    seen_ |= 1u << field_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  using Scalar = std::variant<std::monostate, bool, std::int64_t, std::uint64_t>;

  bool open(bool array) {
    if (skipping_ > 0 || (depth_ == 2 && !in_array_ && field_ < 0)) {
      ++skipping_;  // the value of an ignored key, however deep
      return true;
    }
    if (depth_ == 0) {
      if (array) return false;  // the file holds an object
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      depth_ = 2;
      in_array_ = array;
      record_ = {};
      seen_ = 0;
      next_ = 0;
      field_ = -1;
      return true;
    }
    return false;  // a record's own values are plain
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (depth_ == 2) {
      const bool complete = in_array_ ? next_ == kKeys.size() : seen_ == (1u << kKeys.size()) - 1;
      if (!complete) return false;
      table[label_] = record_;
      depth_ = 1;
      return true;
    }
    depth_ = 0;
    return true;
  }

  bool scalar(Scalar value) {
    if (skipping_ > 0) return true;
    if (depth_ != 2) return false;  // the file and each record must be containers
    int field = field_;
    if (in_array_) {
      if (next_ >= kKeys.size()) return false;
      field = int(next_++);
    } else if (field < 0) {
      return true;  // value of an ignored key
    }
    return assign(field, value);
  }

  template <class Int>
  static bool integer(const Scalar& value, Int& out) {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      if (*u > std::uint64_t(std::numeric_limits<Int>::max())) return false;
      out = Int(*u);
      return true;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      if (*i < std::int64_t(std::numeric_limits<Int>::min()) || *i > std::int64_t(std::numeric_limits<Int>::max()))
        return false;
      out = Int(*i);
      return true;
    }
    return false;
  }

  static bool flag(const Scalar& value, bool& out) {
    const auto* b = std::get_if<bool>(&value);
    if (!b) return false;
    out = *b;
    return true;
  }

  bool assign(int field, const Scalar& value) {
    switch (field) {
      case 0: return integer(value, record_.width);
      case 1: return integer(value, record_.height);
      case 2: return integer(value, record_.x);
      case 3: return integer(value, record_.y);
      case 4: return integer(value, record_.prev_x);
      case 5: return integer(value, record_.prev_y);
      case 6: return flag(value, record_.maximized);
      case 7: return flag(value, record_.visible);
      case 8: return flag(value, record_.decorated);
      default: return flag(value, record_.fullscreen);
    }
  }

  int depth_ = 0;        // 0 outside, 1 in the table, 2 in a record
  std::size_t skipping_ = 0;
  std::string label_;
  bool in_array_ = false;
  WindowRecord record_;
  unsigned seen_ = 0;     // keys met in a record object
  std::size_t next_ = 0;  // next field of a record array
  int field_ = -1;        // the field the next value belongs to; -1 for other keys
};

bool contains(const platform::Monitor& monitor, std::int64_t x, std::int64_t y) {
  return monitor.position.x <= x && x < monitor.position.x + monitor.size.width && monitor.position.y <= y &&
         y < monitor.position.y + monitor.size.height;
}

template <class Int>
Int clamp_to(std::int64_t value) {
  return Int(std::clamp<std::int64_t>(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<WindowStateTable> load_file(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*file, ec);
  if (ec || size > kMaxFileSize) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_window_state(text.str());
}

// A process killed between creating its temporary file and renaming it leaves that file
// behind for good; the next write takes them away. Writes of this process do not overlap.
void remove_leftovers(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

std::optional<WindowStateTable> parse_window_state(std::string_view text) {
  RecordReader reader;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.table);
}

std::string serialize_window_state(const WindowStateTable& table) {
  if (table.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [label, r] : table) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + Json(label).dump(-1, ' ', false, Json::error_handler_t::replace) + ": {\n";
    auto field = [&out](std::string_view key, const std::string& value, bool last) {
      out += "    \"";
      out += key;
      out += "\": " + value + (last ? "\n" : ",\n");
    };
    auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
    field("width", std::to_string(r.width), false);
    field("height", std::to_string(r.height), false);
    field("x", std::to_string(r.x), false);
    field("y", std::to_string(r.y), false);
    field("prev_x", std::to_string(r.prev_x), false);
    field("prev_y", std::to_string(r.prev_y), false);
    field("maximized", boolean(r.maximized), false);
    field("visible", boolean(r.visible), false);
    field("decorated", boolean(r.decorated), false);
    field("fullscreen", boolean(r.fullscreen), true);
    out += "  }";
  }
  out += "\n}";
  return out;
}

std::optional<platform::Position> restored_position(const WindowRecord& record,
                                                    const std::vector<platform::Monitor>& monitors) {
  const std::int64_t left = record.maximized ? record.prev_x : record.x;
  const std::int64_t top = record.maximized ? record.prev_y : record.y;
  const std::int64_t right = left + record.width, bottom = top + record.height;
  for (const auto& monitor : monitors) {
    if (contains(monitor, left, top) || contains(monitor, right, top) || contains(monitor, left, bottom) ||
        contains(monitor, right, bottom))
      return platform::Position{left, top};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> window_state_file(std::string_view app_identifier) {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else {
    auto home = home_folder();
    if (!home) return std::nullopt;
    data = std::filesystem::path(*home) / ".local" / "share";
  }
  return data / app_identifier / ".window-state.json";
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  const auto folder = file.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  remove_leftovers(file);
  std::string temporary = (folder / (file.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  auto abandon = [&](const std::string& what) -> Result<void> {
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(what + ": " + std::strerror(saved));
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + temporary);
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0) return abandon("cannot flush " + temporary);
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail("cannot replace " + file.string() + ": " + std::strerror(saved));
  }
  return {};
}

// ---- the service ---------------------------------------------------------------------------

struct WindowStateService::State {
  std::set<std::string, std::less<>> denied;
  std::chrono::milliseconds save_delay{1000};
  std::shared_future<std::optional<WindowStateTable>> loading;
  bool loaded = false;
  mutable std::mutex table_mutex;
  WindowStateTable table;
  // Windows whose restore the window system has not finished acting on: the moves and resizes
  // they report meanwhile are the restore's own (X11 sends them well after the calls), not
  // the user's, and must not change the record. Under table_mutex.
  std::set<std::string, std::less<>> restoring;

  // The save a short while after geometry changes settle (main thread): only the latest
  // scheduled one writes.
  std::uint64_t scheduled = 0;
  // Snapshots are numbered as they are taken; a writer that comes late never replaces a newer
  // file with an older one.
  std::mutex write_mutex;
  std::uint64_t snapshots = 0;  // main thread
  std::uint64_t written = 0;    // under write_mutex

  void ensure_loaded() {
    if (loaded) return;
    loaded = true;
    if (!loading.valid()) return;
    auto read = loading.get();
    std::lock_guard lock(table_mutex);
    if (read) table = std::move(*read);
  }

  bool is_restoring(std::string_view label) const {
    std::lock_guard lock(table_mutex);
    return restoring.contains(label);
  }
};

namespace {

using State = WindowStateService::State;

// The content's size. The file's width and height are the content's; on this desktop the
// window manager's side and bottom borders are not content either, so the inner size is taken
// rather than the frame less the title bar, which would grow the window by those borders at
// every run.
Result<std::pair<std::uint32_t, std::uint32_t>> size_rule(platform::Window& window) {
  auto inner = window.inner_size();
  if (!inner) return fail(inner.error());
  return std::pair{clamp_to<std::uint32_t>(inner->width), clamp_to<std::uint32_t>(inner->height)};
}

// Brings `record` up to date from `window`; leaves it untouched when a query fails.
Result<void> full_update(platform::Window& window, WindowRecord& record) {
  WindowRecord next = record;
  auto maximized = window.is_maximized();
  if (!maximized) return fail(maximized.error());
  auto minimized = window.is_minimized();
  if (!minimized) return fail(minimized.error());
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return fail(fullscreen.error());
  auto decorated = window.is_decorated();
  if (!decorated) return fail(decorated.error());
  auto visible = window.is_visible();
  if (!visible) return fail(visible.error());
  next.maximized = *maximized;
  next.fullscreen = *fullscreen;
  next.decorated = *decorated;
  next.visible = *visible;
  if (!*maximized && !*minimized) {
    auto size = size_rule(window);
    if (!size) return fail(size.error());
    if (size->first > 0 && size->second > 0) {
      next.width = size->first;
      next.height = size->second;
    }
    auto position = window.outer_position();
    if (!position) return fail(position.error());
    next.x = clamp_to<std::int32_t>(position->x);
    next.y = clamp_to<std::int32_t>(position->y);
  }
  record = next;
  return {};
}

Result<void> apply(platform::Window& window, const WindowRecord& record) {
  if (auto ok = window.set_decorations(record.decorated); !ok) return ok;
  auto monitors = window.monitors();
  if (!monitors) return fail(monitors.error());
  if (auto position = restored_position(record, *monitors)) {
    if (auto ok = window.set_outer_position(*position); !ok) return ok;
  }
  if (auto ok = window.set_inner_size({record.width, record.height}); !ok) return ok;
  if (record.maximized) {
    if (auto ok = window.maximize(); !ok) return ok;
  }
  if (auto ok = window.set_fullscreen(record.fullscreen); !ok) return ok;
  if (record.visible) {
    if (auto ok = window.show(); !ok) return ok;
    if (auto ok = window.set_focus(); !ok) return ok;
  }
  return {};
}

Result<WindowRecord> record_of(platform::Window& window) {
  WindowRecord record;
  auto size = size_rule(window);
  if (!size) return fail(size.error());
  auto position = window.outer_position();
  if (!position) return fail(position.error());
  auto maximized = window.is_maximized();
  if (!maximized) return fail(maximized.error());
  auto visible = window.is_visible();
  if (!visible) return fail(visible.error());
  auto decorated = window.is_decorated();
  if (!decorated) return fail(decorated.error());
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return fail(fullscreen.error());
  record.width = size->first;
  record.height = size->second;
  record.x = clamp_to<std::int32_t>(position->x);
  record.y = clamp_to<std::int32_t>(position->y);
  record.maximized = *maximized;
  record.visible = *visible;
  record.decorated = *decorated;
  record.fullscreen = *fullscreen;
  return record;
}

// Leaves the window in the restoring set: the caller ends the restore once the window system
// has acted on it.
void restore(State& state, platform::Window& window) {
  std::lock_guard lock(state.table_mutex);
  state.restoring.insert(window.label());
  auto it = state.table.find(window.label());
  if (it != state.table.end() && it->second != WindowRecord{}) {
    (void)apply(window, it->second);
  } else if (auto record = record_of(window)) {
    state.table[window.label()] = *record;
    if (window.show()) (void)window.set_focus();
  }
}

bool counts_as_maximized(platform::Window& window) {
  return window.is_decorated().value_or(false) && window.is_resizable().value_or(false) &&
         window.is_maximized().value_or(false);
}

// True when the record changed.
bool record_event(State& state, platform::Window& window, const platform::WindowEvent& event) {
  if (const auto* resized = std::get_if<platform::WindowEvent::Resized>(&event.kind)) {
    if (state.is_restoring(window.label())) return false;
    if (window.is_minimized().value_or(false) || counts_as_maximized(window)) return false;
    auto size = size_rule(window);
    std::lock_guard lock(state.table_mutex);
    auto it = state.table.find(window.label());
    if (it == state.table.end()) return false;
    if (size) {
      it->second.width = size->first;
      it->second.height = size->second;
    } else {
      it->second.width = clamp_to<std::uint32_t>(resized->size.width);
      it->second.height = clamp_to<std::uint32_t>(resized->size.height);
    }
    return true;
  } else if (const auto* moved = std::get_if<platform::WindowEvent::Moved>(&event.kind)) {
    if (state.is_restoring(window.label())) return false;
    if (window.is_minimized().value_or(false)) return false;
    std::lock_guard lock(state.table_mutex);
    auto it = state.table.find(window.label());
    if (it == state.table.end()) return false;
    it->second.prev_x = it->second.x;
    it->second.prev_y = it->second.y;
    it->second.x = clamp_to<std::int32_t>(moved->position.x);
    it->second.y = clamp_to<std::int32_t>(moved->position.y);
    return true;
  } else if (std::holds_alternative<platform::WindowEvent::CloseRequested>(event.kind)) {
    std::lock_guard lock(state.table_mutex);
    auto it = state.table.find(window.label());
    return it != state.table.end() && full_update(window, it->second);
  } else if (std::holds_alternative<platform::WindowEvent::Destroyed>(event.kind)) {
    std::lock_guard lock(state.table_mutex);
    state.restoring.erase(window.label());
  }
  return false;
}

struct Snapshot {
  std::uint64_t number = 0;
  std::string text;
};

// Brings the records of the existing windows up to date and writes the table out; main thread.
Result<Snapshot> take_snapshot(State& state, platform::App& app) {
  std::lock_guard lock(state.table_mutex);
  for (auto& [label, record] : state.table) {
    auto window = state.denied.contains(label) ? nullptr : app.window(label);
    if (!window) continue;  // kept as last recorded
    if (auto ok = full_update(*window, record); !ok) return fail(ok.error());
  }
  return Snapshot{++state.snapshots, serialize_window_state(state.table)};
}

Result<void> write_snapshot(State& state, const std::filesystem::path& file, const Snapshot& snapshot) {
  std::lock_guard lock(state.write_mutex);
  if (snapshot.number <= state.written) return {};  // a newer one is already there
  auto ok = replace_file(file, snapshot.text);
  if (ok) state.written = snapshot.number;
  return ok;
}

// A lost display or a kill at log-out ends the process without its exit work: the file is
// kept current while it runs, written off the main thread once the window has been still
// for a moment (a drag sends dozens of moves a second).
void schedule_save(const std::shared_ptr<State>& state, platform::App& app,
                   const WindowStateService::Locate& locate) {
  const std::uint64_t mine = ++state->scheduled;
  app.runtime().after(state->save_delay, [state, &app, locate, mine] {
    app.run_on_main([state, &app, locate, mine] {
      if (mine != state->scheduled) return;  // moved again since: a later save follows
      auto file = locate();
      auto snapshot = take_snapshot(*state, app);
      if (!file || !snapshot) return;
      app.runtime().spawn_blocking([state, file = *file, snapshot = std::move(*snapshot)] {
        (void)write_snapshot(*state, file, snapshot);
      });
    });
  });
}

}  // namespace

WindowStateService::WindowStateService(Locate locate, std::set<std::string, std::less<>> denied,
                                       std::chrono::milliseconds save_delay)
    : locate_(std::move(locate)), state_(std::make_shared<State>()) {
  state_->denied = std::move(denied);
  state_->save_delay = save_delay;
}

Result<void> WindowStateService::setup(platform::App& app) {
  // Read while the rest of the shell starts; the first window waits for the table.
  auto promise = std::make_shared<std::promise<std::optional<WindowStateTable>>>();
  state_->loading = promise->get_future().share();
  app.runtime().spawn_blocking([promise, locate = locate_] {
    std::optional<WindowStateTable> table;
    try {
      table = load_file(locate());
    } catch (const std::exception&) {
      table.reset();  // an unreadable file counts as absent
    }
    promise->set_value(std::move(table));
  });
  return {};
}

void WindowStateService::on_window_created(platform::App& app, const std::shared_ptr<platform::Window>& window) {
  if (state_->denied.contains(window->label())) return;
  state_->ensure_loaded();
  restore(*state_, *window);
  {
    std::lock_guard lock(state_->table_mutex);
    state_->table.try_emplace(window->label());
  }
  window->when_settled([state = state_, label = window->label()] {
    std::lock_guard lock(state->table_mutex);
    state->restoring.erase(label);
  });
  window->add_event_listener([state = state_, &app, locate = locate_,
                              weak = std::weak_ptr<platform::Window>(window)](const platform::WindowEvent& event) {
    auto window = weak.lock();
    if (window && record_event(*state, *window, event)) schedule_save(state, app, locate);
  });
}

void WindowStateService::on_exit(platform::App& app) { (void)save(app); }

Result<void> WindowStateService::save(platform::App& app) {
  state_->ensure_loaded();
  auto file = locate_();
  if (!file) return fail("no folder for the window-state file");
  auto snapshot = take_snapshot(*state_, app);
  if (!snapshot) return fail(snapshot.error());
  // Called when the event loop has ended: nothing waits on the main thread while the file is
  // written, and the file must be complete before the process goes on to end.
  return write_snapshot(*state_, *file, *snapshot);
}

WindowStateTable WindowStateService::table() const {
  std::lock_guard lock(state_->table_mutex);
  return state_->table;
}

}  // namespace tavrin
