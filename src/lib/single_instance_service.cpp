/*
 * Runs the single-instance check at set-up. A successful hand-over calls exit_now. A first
 * instance keeps the socket lock and a listener that passes each hand-over to the callback.
 * on_exit drops the listener before the lock removes the socket file.
 */
#include "lib/single_instance_service.h"

#include <unistd.h>

#include <climits>

#include "platform/app.h"

namespace tavrin {
namespace {

// Empty when getcwd fails; the resize trims the buffer at its first NUL.
std::string current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (!getcwd(buffer.data(), buffer.size())) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

SingleInstanceService::SingleInstanceService(std::string socket_path, std::vector<std::string> args, Callback callback,
                                             std::function<void()> exit_now)
    : path_(std::move(socket_path)), args_(std::move(args)), callback_(std::move(callback)), exit_now_(std::move(exit_now)) {}

Result<void> SingleInstanceService::setup(platform::App& app) {
  switch (check_single_instance(path_, encode_handover(current_directory(), args_))) {
    case StartupDecision::HandedOver:
      exit_now_();
      return {};
    case StartupDecision::OwnInstance:
      return {};
    case StartupDecision::FirstInstance:
      break;
  }
  lock_ = InstanceLock(path_);
  auto listener = SingleInstanceListener::start(app.runtime().io(), path_, [this, &app](Handover handover) {
    callback_(app, handover.args, handover.cwd);
  });
  // Without a bound socket the instance runs on, unreachable by later launches.
  if (listener) listener_ = std::move(*listener);
  return {};
}

void SingleInstanceService::on_exit(platform::App&) {
  // Reset first, while this and app, which the listener's callback captures, are still alive.
  listener_.reset();
  lock_.release();
}

}  // namespace tavrin
