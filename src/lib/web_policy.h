#pragma once
// The web view policy of the windows that show the web application: which navigations stay in
// the window, which leave for the desktop's default handler, which pop-up windows open inside
// the application, and where downloads go.
//
// The handlers run on the main thread. Each window takes one copy of desktop_origin() when it
// is equipped and compares against that copy for its whole life.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/window_spec.h"
#include "support/url.h"

namespace tavrin {

// Hosts outside the product's web domain that still load in the window, over https only.
inline constexpr std::string_view kMakerApiHost = "api.dulvix.com";
inline constexpr std::string_view kChallengeHost = "challenges.cloudflare.com";
inline constexpr std::string_view kDownloadFallbackName = "tavrin-export";
inline constexpr std::string_view kPopupTitle = "Tavrin";

// Equips a window: first-mouse clicks, the desktop marker script, and the navigation,
// new-window and download handlers bound to `app` and to the current desktop_origin().
// `app` must outlive the window.
platform::WindowSpec& with_policy(platform::WindowSpec& spec, platform::App& app);

// The page script that marks top-level pages of `origin` with __TAVRIN_NATIVE_AUTH__.
std::string marker_script(std::string_view origin);

// The allow-list alone (no sign-in recognition): true when `url` may load in the window.
bool navigation_allowed(const Url& url, std::string_view origin);
// True when a new-window request for `url` opens inside the application.
bool new_window_in_app(const Url& url, std::string_view origin);

// The handlers as `with_policy` installs them.
bool on_webview_navigation(platform::App& app, std::string_view origin, const Url& url);
std::shared_ptr<platform::Window> on_webview_new_window(platform::App& app, std::string_view origin,
                                                        const Url& url,
                                                        const platform::WindowFeatures& features);
bool on_webview_download(platform::App& app, platform::DownloadEvent& event);

// The file name of a requested download: the last component of the engine's proposed
// destination, else the last segment of the URL's path as written, else "tavrin-export".
std::string download_file_name(const platform::DownloadEvent::Requested& request);

// `dir`/`name` when nothing exists there, else the first free "stem (N).ext" (N from 1; the
// extension is what follows the last "." unless that "." starts the name). nullopt when no
// free name is found. An existing download must never be overwritten: the engine deletes a
// file it finds in its way.
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& dir,
                                                        std::string_view name);

}  // namespace tavrin
