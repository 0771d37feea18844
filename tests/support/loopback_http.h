#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the update service:
// scripted answers by path, the requests it received, answers that never come, come a byte at
// a time, or never end. One connection at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class LoopbackHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;  // accept the request, then send nothing until the server stops
    bool stall_after_headers = false;  // send the headers and part of the body, then nothing
    // The body a byte at a time, one every this long; the headers at once.
    std::chrono::milliseconds trickle{0};
    // No Content-Length: the body ends when the connection closes.
    bool unannounced = false;
    // After the body, bytes without end (unannounced), until the client goes away.
    bool endless = false;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the answer's own
  };
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  void answer(const std::string& path, Answer answer);
  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;

  // A loopback URL on which nothing listens.
  static std::string unreachable_url(const std::string& path);

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // stalled connections, closed when the server stops
  std::thread thread_;
};

}  // namespace tavrin::testing
