#pragma once
// The single-instance service: first in the set-up order, so a second launch hands over and
// ends before anything else of the program starts.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/single_instance.h"
#include "platform/service.h"

namespace tavrin {

class SingleInstanceService final : public platform::Service {
 public:
  using Callback = std::function<void(platform::App&, const std::vector<std::string>& args, const std::string& cwd)>;
  // `exit_now` ends the process after a hand-over (the real one calls _exit(0)).
  SingleInstanceService(std::string socket_path, std::vector<std::string> args, Callback callback,
                        std::function<void()> exit_now);

  std::string_view name() const override { return "single-instance"; }
  Result<void> setup(platform::App& app) override;
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  // Stops listening and removes the socket file; the shell calls it after the other services'
  // exit work.
  void on_exit(platform::App& app) override;
  bool handle_command(platform::App&, platform::PageCall&) override { return false; }

 private:
  std::string path_;
  std::vector<std::string> args_;
  Callback callback_;
  std::function<void()> exit_now_;
  InstanceLock lock_;
  std::unique_ptr<SingleInstanceListener> listener_;
};

}  // namespace tavrin
