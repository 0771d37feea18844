#include "platform/curl_http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace tavrin::platform {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool reserved = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->reserved) {
    // One allocation of the announced size: a 100 MB package must not be copied through
    // successive reallocations (nor be held twice at the peak).
    transfer->reserved = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > transfer->max_body) {
      transfer->too_large = true;
      return 0;
    }
    if (announced > 0) transfer->body->reserve(static_cast<std::size_t>(announced));
  }
  if (transfer->body->size() + length > transfer->max_body) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->body->insert(transfer->body->end(), data, data + length);
  return length;
}

// libcurl opens its sockets without close-on-exec; the web engine's helper processes would
// inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) { global_init(); }

Result<HttpResponse> CurlHttpClient::get(const HttpRequest& request) {
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("error sending request for url (" + request.url + "): cannot create a transfer");
  HttpResponse response;
  Transfer transfer{curl.get(), &response.body, request.max_body};
  char error[CURL_ERROR_SIZE] = "";

  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return fail("error sending request for url (" + request.url + "): out of memory");
    (void)headers.release();
    headers.reset(appended);
  }

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads; no SIGALRM for name lookups
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.accept_invalid_hostnames ? 0L : 2L);
  if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.too_large) {
    return fail("error reading the answer of url (" + request.url + "): the body is larger than " +
                std::to_string(request.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    const std::string cause = error[0] != '\0' ? error : curl_easy_strerror(code);
    return fail("error sending request for url (" + request.url + "): " + cause);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tavrin::platform
