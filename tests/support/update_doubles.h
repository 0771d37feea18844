/*
 * Two doubles for the updater. FakeHttpClient records every request and answers from a URL table.
 * While held, each get() blocks on a condition variable until release() or abort(), and tests can
 * wait until a given number of requests have arrived. ScriptedClock keeps scheduled tasks against
 * a virtual now that only advance() moves, and runs due tasks on the caller's thread.
 */
#pragma once
// Doubles for the update checks: an HTTP client answering from a table (optionally holding a
// request until released) and a clock that only moves when the test says so.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "updater/updater_state.h"

namespace tavrin::testing {

class FakeHttpClient : public platform::HttpClient {
 public:
  // Unknown URLs fail as an unreachable host would.
  Result<platform::HttpResponse> get(const platform::HttpRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    // Arrival is counted and signalled before blocking, so wait_for_requests sees a request that
    // is still held.
    ++arrived_;
    arrived_changed_.notify_all();
    // Once aborted, every later get() fails at once, held or not, before the table is consulted.
    released_changed_.wait(lock, [&] { return !hold_ || released_ || aborted_; });
    if (aborted_) return fail("error sending request for url (" + request.url + "): the program is ending");
    const auto it = answers_.find(request.url);
    if (it == answers_.end()) return fail("error sending request for url (" + request.url + "): connection refused");
    return it->second;
  }

  void abort() override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    released_changed_.notify_all();
  }

  void answer(const std::string& url, long status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[url] = platform::HttpResponse{status, std::vector<std::uint8_t>(body.begin(), body.end())};
  }
  void forget(const std::string& url) {
    std::lock_guard lock(mutex_);
    answers_.erase(url);
  }
  // Requests wait in get() until release().
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    // Clearing released_ lets a new hold take effect even after an earlier release.
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }
  void wait_for_requests(int count) {
    std::unique_lock lock(mutex_);
    // count is cumulative since construction, not since the last hold.
    arrived_changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.url);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_changed_;
  std::condition_variable released_changed_;
  std::map<std::string, platform::HttpResponse> answers_;
  std::vector<platform::HttpRequest> requests_;
  int arrived_ = 0;
  bool hold_ = false;
  bool released_ = false;
  bool aborted_ = false;
};

class ScriptedClock : public UpdateClock {
 public:
  void after(platform::App&, std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    // next_ numbers timers in scheduling order, so timers due at the same moment fire in the order
    // they were added.
    timers_.push_back({now_ + delay, next_++, std::move(task)});
  }

  // Moves time forward by `by`, firing every timer that falls due, in order, on this thread.
  void advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds target;
    {
      std::lock_guard lock(mutex_);
      target = now_ + by;
    }
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (due == timers_.end() || due->due > target) {
          now_ = target;
          return;
        }
        now_ = due->due;
        // The task is moved out and the lock dropped before it runs, so a task may schedule more
        // timers, and any that fall due by target fire in the same call. E.g. from now 0,
        // advance(100) runs a task at 30 that calls after(50), then runs that one at 80.
        task = std::move(due->task);
        timers_.erase(due);
      }
      task();
    }
  }

  // Delays of the timers still waiting, from now.
  std::vector<std::chrono::milliseconds> waiting() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    // now_ has reached every earlier timer's due time, so each delay here is zero or positive.
    for (const auto& t : timers_) out.push_back(t.due - now_);
    return out;
  }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    int order;
    std::function<void()> task;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  int next_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace tavrin::testing
