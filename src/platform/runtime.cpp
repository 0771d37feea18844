/*
 * Runs posted tasks on worker threads that share one io_context, and blocking tasks on a separate
 * pool; every task passes through counted() so drain() can wait for the count to reach zero.
 */
#include "platform/runtime.h"

namespace tavrin::platform {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  // The work guard keeps each io_.run() from returning while no task is queued yet.
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shut_down_, [this] {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    blocking_.stop();
    blocking_.join();
  });
}

std::function<void()> Runtime::counted(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // The count rises before the task is posted, so a drain() started right after spawn waits for
    // it.
    ++outstanding_;
  }
  return [this, task = std::move(task)] {
    task();
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) idle_.notify_all();
  };
}

void Runtime::spawn(std::function<void()> task) { asio::post(io_, counted(std::move(task))); }

void Runtime::spawn_blocking(std::function<void()> task) { asio::post(blocking_, counted(std::move(task))); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([this, timer, task = std::move(task)](const asio::error_code& ec) {
    if (!ec) spawn(task);
  });
}

void Runtime::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

}  // namespace tavrin::platform
