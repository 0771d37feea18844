/*
 * Finds deep-link URLs among command-line arguments and emits them as a JSON array under
 * kDeepLinkEvent. Launch arguments are scanned in setup and delivered in on_ready, while a later
 * launch's arguments are delivered through the main thread. The last delivered list is kept under
 * a mutex for current().
 */
#include "lib/deep_links.h"

#include <algorithm>

#include "support/url.h"

namespace tavrin {

std::vector<std::string> deep_link_schemes(const nlohmann::json& settings) {
  std::vector<std::string> schemes;
  // Any missing or mistyped level yields an empty list, and non-string entries are skipped.
  if (!settings.is_object()) return schemes;
  const auto desktop = settings.find("desktop");
  if (desktop == settings.end() || !desktop->is_object()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list)
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  return schemes;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto url = Url::parse(args[i]);
    // Schemes are compared as exact strings, and each link is kept in its href form.
    if (url && std::find(schemes.begin(), schemes.end(), url->scheme) != schemes.end()) links.push_back(url->href());
  }
  return links;
}

DeepLinkService::DeepLinkService(std::vector<std::string> argv, std::vector<std::string> schemes)
    : argv_(std::move(argv)), schemes_(std::move(schemes)) {}

Result<void> DeepLinkService::setup(platform::App&) {
  launch_links_ = deep_links_in(argv_, schemes_);
  return {};
}

void DeepLinkService::on_ready(platform::App& app) {
  if (!launch_links_.empty()) deliver(app, launch_links_);
}

void DeepLinkService::deliver_from_second_launch(platform::App& app, const std::vector<std::string>& args) {
  auto links = deep_links_in(args, schemes_);
  if (links.empty()) return;
  // `this` and `app` are captured by reference, so both must outlive the queued task.
  app.run_on_main([this, &app, links = std::move(links)]() mutable { deliver(app, std::move(links)); });
}

std::vector<std::string> DeepLinkService::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkService::deliver(platform::App& app, std::vector<std::string> links) {
  // The event is emitted before the list is stored, outside the lock, so current() may still
  // return the previous list while listeners run.
  const std::string payload = nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  app.emit(std::string(kDeepLinkEvent), payload);
  std::lock_guard lock(mutex_);
  current_ = std::move(links);
}

}  // namespace tavrin
