#pragma once
// The HTTP client on libcurl.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace tavrin::platform {

struct CurlHttpOptions {
  std::string user_agent;
  // A server that accepts the connection and then sends nothing must not hold a request
  // forever: connecting may take this long …
  std::chrono::seconds connect_timeout{30};
  // … and a transfer that moves no byte for this long is given up.
  std::chrono::seconds stall_timeout{60};
  // Certificates to trust instead of the system's bundle (test builds on loopback).
  std::optional<std::string> ca_file;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpOptions options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> get(const HttpRequest& request) override;
  void abort() override;

 private:
  CurlHttpOptions options_;
  std::atomic<bool> aborted_{false};
  // Readable once aborted: every transfer waits on it beside its sockets, so an abort ends
  // them at once rather than at their next look at the flag.
  int abort_fd_ = -1;
};

}  // namespace tavrin::platform
