#pragma once
// Addresses of the web application and access to the main window.
//
// Nothing here keeps state: the origin is read from the environment at every call, so each
// address built from it follows the current value. None of these report an error.
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "support/url.h"

namespace tavrin {

// Landing page of the web application, used whenever a path cannot be used.
inline constexpr std::string_view kFallbackPath = "/dashboard?source=desktop";
inline constexpr std::string_view kOriginVariable = "TAVRIN_DESKTOP_ORIGIN";
inline constexpr std::string_view kMainWindow = "main";

// The web application's origin in its ASCII serialisation (no trailing "/"):
// TAVRIN_DESKTOP_ORIGIN when it holds an http or https URL, else the built-in origin.
// Any thread may call it.
std::string desktop_origin();

// The absolute URL of a web application path on desktop_origin(). An empty path, one not
// starting with "/" or one starting with "//" gives the landing page. Any thread may call it.
Url app_url(std::string_view path);

// Brings window "main" forward (unminimise, show, focus), after loading app_url(path) in it
// when a path is given. A missing window or a failed step is ignored.
void focus_main(platform::App& app, std::optional<std::string_view> path = std::nullopt);

// Hands a tel, http, https or mailto URL to the desktop's default handler; other schemes and
// the opener's failures are ignored.
void open_external(platform::App& app, const Url& url);

}  // namespace tavrin
