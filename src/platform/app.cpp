/*
 * Keeps the application's event listeners in one mutex-guarded list: `listen` appends an entry
 * with a fresh id, `unlisten` erases by id, and `emit` picks the matching handlers and calls them
 * in the order they were added.
 */
#include "platform/app.h"

#include <algorithm>

namespace tavrin::platform {

App::ListenerId App::listen(std::string event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  // Ids start at 1 and only count up, so `unlisten` with an id already removed erases nothing.
  const ListenerId id = next_listener_++;
  listeners_.push_back({id, {std::move(event), std::move(handler)}});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void App::emit(const std::string& event, const std::string& payload) {
  // Copy first: a listener may add or remove listeners while it runs.
  std::vector<std::function<void(const std::string&)>> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) matching.push_back(entry.second);
  }
  // The handlers run after the lock is released, so a handler that calls `listen` or `unlisten`
  // does not block on this mutex.
  for (const auto& handler : matching) handler(payload);
}

}  // namespace tavrin::platform
