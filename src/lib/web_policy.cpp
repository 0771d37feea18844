/*
 * Decides, per window, what the web view may do: with_policy attaches a marker script and three
 * handlers bound to the app and to a copy of the desktop origin. Navigations go to browser
 * sign-in, stay in the window when the allow-list accepts them, or open externally. New-window
 * requests open a numbered pop-up or go external. Downloads get a free, reserved file name in the
 * downloads folder, released when the download finishes.
 */
#include "lib/web_policy.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "build_settings.h"
#include "lib/addresses.h"
#include "lib/sign_in.h"
#include "platform/names.h"

namespace tavrin {
namespace {

// Each pop-up takes the next number for its label "page-N", so labels do not repeat within a run.
std::atomic<std::uint64_t> popup_counter{0};

// Destinations handed to downloads still running: a second download of the same name must
// not be sent to a file the first one has not written yet.
std::mutex reserved_mutex;
std::set<std::filesystem::path> reserved_downloads;

constexpr int kMaxNameAttempts = 10000;

bool is_local_scheme(std::string_view scheme) {
  return scheme == "blob" || scheme == "data" || scheme == "about" || scheme == platform::names::kAppScheme;
}

std::string json_string(std::string_view text) {
  // strict makes text that is not valid UTF-8 throw instead of being replaced, which marker_script
  // catches.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The last meaningful component of a path ("." skipped), nullopt for none or "..".
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The <= also visits the text after the last slash. For "a/b/" the parts are "a", "b" and an
  // empty one, which is skipped, so "b" is returned.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // A final ".." is refused rather than used, so the name never designates a parent folder.
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

bool path_taken(const std::filesystem::path& candidate, bool check_reserved) {
  if (check_reserved && reserved_downloads.contains(candidate)) return true;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(candidate, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;  // unreadable counts as taken
  // symlink_status inspects a link itself, so a dangling link also counts as taken.
  return status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::filesystem::path> free_path(const std::filesystem::path& dir, std::string_view name,
                                               bool check_reserved) {
  std::filesystem::path candidate = dir / std::string(name);
  if (!path_taken(candidate, check_reserved)) return candidate;
  std::string_view stem = name, extension;
  bool has_dot = false;
  // A dot at position 0 stays in the stem: ".bashrc" gives ".bashrc (1)", while "report.tar.gz"
  // gives "report.tar (1).gz".
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    has_dot = true;
  }
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string numbered(stem);
    numbered += " (" + std::to_string(n) + ")";
    if (has_dot) {
      numbered += '.';
      numbered += extension;
    }
    candidate = dir / numbered;
    if (!path_taken(candidate, check_reserved)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string marker_script(std::string_view origin) {
  std::string quoted;
  try {
    // If origin is not valid UTF-8, json_string throws and the build's own origin is quoted
    // instead.
    quoted = json_string(origin);
  } catch (const nlohmann::json::exception&) {
    quoted = json_string(build::kOrigin);
  }
  // The check runs in the page, so only the top frame of exactly this origin gets the marker;
  // non-configurable and non-writable stop page code from redefining it.
  return "if (window.location.origin === " + quoted +
         " && window.self === window.top) {try { Object.defineProperty(window, '__TAVRIN_NATIVE_AUTH__', "
         "{ value: 'desktop', configurable: false, writable: false }); } catch (_) {}}";
}

bool navigation_allowed(const Url& url, std::string_view origin) {
  if (is_local_scheme(url.scheme)) return true;
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (url.origin() == origin) return true;
  // WebKitGTK serves the local pages and the page bridge under their own schemes only; an
  // http address on a "localhost" name is an ordinary network address here.
  const std::string host = url.hostname();
  if (url.scheme == "https") {
    // The leading dot lets subdomains match but not the bare domain, which loads only through the
    // origin equality above.
    const std::string suffix = std::string(".") + build::kWebDomain;
    if (host.ends_with(suffix)) return true;
    if (host == kMakerApiHost || host == kChallengeHost) return true;
  }
  return false;
}

bool new_window_in_app(const Url& url, std::string_view origin) {
  return url.scheme == "blob" || url.scheme == "data" || url.scheme == "about" || url.origin() == origin;
}

bool on_webview_navigation(platform::App& app, std::string_view origin, const Url& url) {
  // Sign-in recognition comes before the allow-list, so a sign-in address the list would accept
  // still goes to the browser.
  if (const auto provider = recognise_sign_in(url, origin)) {
    start_browser_sign_in(app, *provider);
    return false;
  }
  if (navigation_allowed(url, origin)) return true;
  open_external(app, url);
  return false;
}

std::shared_ptr<platform::Window> on_webview_new_window(platform::App& app, std::string_view origin,
                                                        const Url& url,
                                                        const platform::WindowFeatures& features) {
  if (!new_window_in_app(url, origin)) {
    open_external(app, url);
    return nullptr;
  }
  const auto blank = Url::parse("about:blank");
  if (!blank) return nullptr;
  const std::uint64_t number = popup_counter.fetch_add(1);

  platform::WindowSpec spec;
  spec.label = "page-" + std::to_string(number);
  spec.url = platform::WebviewUrl::external(blank->href());
  spec.title = kPopupTitle;
  spec.features = features;
  // The pop-up gets the same policy, so its own navigations, pop-ups and downloads are judged the
  // same way.
  with_policy(spec, app);
  auto window = app.create_window(std::move(spec));
  if (!window) return nullptr;
  return *window;
}

std::string download_file_name(const platform::DownloadEvent::Requested& request) {
  if (auto name = last_component(request.destination)) return *name;
  // URLs with an opaque path, such as data: ones, have no path segment to take a name from.
  if (const auto url = Url::parse(request.url); url && !url->has_opaque_path()) {
    const std::string path = url->pathname();
    if (path.starts_with("/")) {
      // "/files/report.pdf" gives "report.pdf"; a path ending in "/" gives an empty segment and
      // falls through to the fallback name.
      const std::string segment = path.substr(path.rfind('/') + 1);
      if (!segment.empty() && segment != "." && segment != "..") return segment;
    }
  }
  return std::string(kDownloadFallbackName);
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& dir, std::string_view name) {
  // This public form checks only the file system, not names reserved by running downloads.
  return free_path(dir, name, /*check_reserved=*/false);
}

bool on_webview_download(platform::App& app, platform::DownloadEvent& event) {
  if (auto* finished = std::get_if<platform::DownloadEvent::Finished>(&event.kind)) {
    if (finished->path) {
      std::lock_guard lock(reserved_mutex);
      reserved_downloads.erase(std::filesystem::path(*finished->path));
    }
    return true;
  }
  auto& request = std::get<platform::DownloadEvent::Requested>(event.kind);
  const auto dir = app.downloads_dir();
  if (!dir || dir->empty()) return false;
  const std::string name = download_file_name(request);
  // The lock spans both the search and the insert, so two requests at once cannot pick the same
  // free name.
  std::lock_guard lock(reserved_mutex);
  const auto destination = free_path(*dir, name, /*check_reserved=*/true);
  if (!destination) return false;
  reserved_downloads.insert(*destination);
  request.destination = destination->string();
  return true;
}

platform::WindowSpec& with_policy(platform::WindowSpec& spec, platform::App& app) {
  const std::string origin = desktop_origin();
  spec.accept_first_mouse = true;
  spec.top_frame_init_scripts.push_back(marker_script(origin));
  platform::App* handle = &app;
  spec.on_navigation = [handle, origin](const Url& url) { return on_webview_navigation(*handle, origin, url); };
  spec.on_new_window = [handle, origin](const Url& url, const platform::WindowFeatures& features) {
    return on_webview_new_window(*handle, origin, url, features);
  };
  spec.on_download = [handle](platform::DownloadEvent& event) { return on_webview_download(*handle, event); };
  return spec;
}

}  // namespace tavrin
