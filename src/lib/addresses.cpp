/*
 * Derives web-application addresses from an environment-overridable origin and uses them to drive
 * the main window and the system URL opener.
 */
#include "lib/addresses.h"

#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "support/utf8.h"

namespace tavrin {

std::string desktop_origin() {
  // Read at every call, so a changed variable takes effect immediately; a non-UTF-8 value or one
  // not parsing as http(s) falls back to the built-in origin.
  const char* value = std::getenv(std::string(kOriginVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return build::kOrigin;
  const auto url = Url::parse(value);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return build::kOrigin;
  return url->origin();
}

Url app_url(std::string_view path) {
  std::string_view chosen = path;
  // "dashboard" or "//x" would both be replaced by the landing page.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) chosen = kFallbackPath;
  std::string text = desktop_origin();
  text += chosen;
  if (auto url = Url::parse(text)) return *std::move(url);
  // Reached when the origin plus path does not parse; the built-in origin is tried with the
  // landing page.
  std::string fallback = build::kOrigin;
  fallback += kFallbackPath;
  if (auto url = Url::parse(fallback)) return *std::move(url);
  // The built-in origin is fixed when the program is built; only a broken build gets here.
  std::fputs("URL valide\n", stderr);
  std::abort();
}

void focus_main(platform::App& app, std::optional<std::string_view> path) {
  const auto main = app.window(kMainWindow);
  if (!main) return;
  // A failed navigation does not stop the window from being brought forward.
  if (path) (void)main->webview().navigate(app_url(*path));
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void open_external(platform::App& app, const Url& url) {
  const std::string& scheme = url.scheme;
  if (scheme != "tel" && scheme != "http" && scheme != "https" && scheme != "mailto") return;
  (void)app.opener().open_url(url.href());
}

}  // namespace tavrin
