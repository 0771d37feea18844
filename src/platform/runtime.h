#pragma once
// The asynchronous task runtime: a few worker threads running an Asio io_context (tasks,
// timers, socket I/O) and a separate pool for blocking work, so a slow install or disk
// write never stalls timers or the single-instance listener.
//
// Threading: every member may be called from any thread. Tasks run on worker threads,
// never on the main (GTK) thread.
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin::platform {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 2);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  asio::io_context& io() { return io_; }

  // Stops the loop and the blocking pool and joins every thread: the tasks running finish,
  // those not yet started and the timers are dropped, and nothing is started any more. Whoever
  // owns what the tasks call ends their long waits first (transfers, prompts), then calls
  // this while all of it still exists. Idempotent.
  void shutdown();

  // Blocks until every task spawned so far (and every task those spawned) has finished.
  // Timers that have not fired yet are not waited for.
  void drain();

 private:
  std::function<void()> counted(std::function<void()> task);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::once_flag shut_down_;
};

}  // namespace tavrin::platform
