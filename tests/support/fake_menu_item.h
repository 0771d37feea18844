/*
 * A menu item for tests that keeps the whole history of texts set on it, behind a mutex so another
 * thread may set text while a test reads.
 */
#pragma once
// A menu item that records every text it is given, from any thread.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"

namespace tavrin::testing {

class FakeMenuItem : public platform::MenuItem {
 public:
  explicit FakeMenuItem(std::string id, std::string text = {}) : id_(std::move(id)) {
    // An empty initial text is not recorded, so texts() starts empty and text() gives an empty
    // string.
    if (!text.empty()) texts_.push_back(std::move(text));
  }
  const std::string& id() const override { return id_; }
  Result<void> set_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // A scripted failure leaves the history unchanged.
    if (fail) return tavrin::fail(*fail);
    texts_.push_back(text);
    return {};
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
  }
  std::optional<std::string> fail;

 private:
  mutable std::mutex mutex_;
  std::string id_;
  std::vector<std::string> texts_;
};

}  // namespace tavrin::testing
