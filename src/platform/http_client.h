#pragma once
// An HTTP(S) client for the update service: one GET at a time, the whole answer in memory.
//
// Threading: get() blocks until the answer is complete or the request failed, so it is called
// on the runtime's blocking pool, never on the main thread. One client may serve several
// threads at once; abort() may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

// A transfer whose average speed stays below `bytes_per_second` for `over` is given up.
struct MinimumRate {
  std::size_t bytes_per_second = 0;
  std::chrono::seconds over{0};
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the client's own
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A larger body fails the request before more of it is kept.
  std::size_t max_body = 16 * 1024 * 1024;
  // Neither the address nor a redirect may leave https: what is read could otherwise be read
  // or changed on the network.
  bool https_only = true;
  // The whole request, connection included, fails when it takes longer than this.
  std::optional<std::chrono::milliseconds> deadline;
  // Without one, only a transfer that stalls completely is given up (the client's setting).
  std::optional<MinimumRate> min_rate;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is an answer. Fails, with a text naming the URL and the cause, when no answer
  // came (connection, TLS, protocol, time-out, an address or redirect that is not https when
  // only https is allowed, too slow), the body broke `max_body`, or the client was aborted.
  virtual Result<HttpResponse> get(const HttpRequest& request) = 0;
  // For the program's end: every request in progress fails at once, and every later one fails
  // without being sent.
  virtual void abort() = 0;
};

}  // namespace tavrin::platform
