#pragma once
// An HTTP(S) client for the update service: one GET at a time, the whole answer in memory.
//
// Threading: get() blocks until the answer is complete or the request failed, so it is called
// on the runtime's blocking pool, never on the main thread. One client may serve several
// threads at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the client's own
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A larger body fails the request before more of it is kept.
  std::size_t max_body = 16 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is an answer. Fails, with a text naming the URL and the cause, when no answer
  // came (connection, TLS, protocol, time-out) or the body broke `max_body`.
  virtual Result<HttpResponse> get(const HttpRequest& request) = 0;
};

}  // namespace tavrin::platform
