#pragma once
// The deep-link service. The desktop opens a link of the application's scheme by starting the
// program with the link as an argument; the service finds such links among the process's own
// arguments and among those of every second launch handed over to the running instance, and
// emits them as "deep-link://new-url" with a JSON array of the URLs.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/service.h"

namespace tavrin {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The schemes of the configured "deep-link" settings: {"desktop": {"schemes": [...]}}.
// Anything else in their place gives no scheme.
std::vector<std::string> deep_link_schemes(const nlohmann::json& settings);

// The serialised URLs among `args` (the program's path first, skipped) whose scheme is one of
// `schemes`; arguments that do not parse as URLs are left out.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

class DeepLinkService : public platform::Service {
 public:
  DeepLinkService(std::vector<std::string> argv, std::vector<std::string> schemes);

  std::string_view name() const override { return "deep-link"; }
  Result<void> setup(platform::App& app) override;
  void on_ready(platform::App& app) override;
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  // Its commands are never admitted for pages; it serves none.
  bool handle_command(platform::App&, platform::PageCall&) override { return false; }

  // The arguments of a second launch; emits on the main thread when they hold links. Any
  // thread may call it.
  void deliver_from_second_launch(platform::App& app, const std::vector<std::string>& args);

  // The links of the latest delivery.
  std::vector<std::string> current() const;

 private:
  void deliver(platform::App& app, std::vector<std::string> links);

  std::vector<std::string> argv_;
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_links_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

}  // namespace tavrin
