#include "platform/curl_http_client.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "support/shared_library.h"

namespace tavrin::platform {
namespace {

// libcurl is loaded by the first transfer, on the thread that makes it. Linked in, it and what
// it brings (LDAP, SASL, RTMP, SSH, GnuTLS and more) cost every start some 15-25 ms of loading and
// relocating before the first window, for an update check that only comes later.
#define TAVRIN_CURL_FUNCTIONS(X)                                                                                \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(multi_init) \
  X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_info_read) \
  X(multi_strerror) X(slist_append) X(slist_free_all)

struct Curl {
#define TAVRIN_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TAVRIN_CURL_FUNCTIONS(TAVRIN_CURL_MEMBER)
#undef TAVRIN_CURL_MEMBER
};

Result<Curl> load_curl() {
  auto library = open_shared_library("libcurl.so.4", "libcurl");
  if (!library) return fail(library.error());
  Curl curl;
#define TAVRIN_CURL_RESOLVE(name) TAVRIN_RESOLVE_SYMBOL(*library, curl, name, "curl_" #name, "libcurl");
  TAVRIN_CURL_FUNCTIONS(TAVRIN_CURL_RESOLVE)
#undef TAVRIN_CURL_RESOLVE
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("libcurl could not be initialised: ") + curl.easy_strerror(code));
  return curl;
}

const Result<Curl>& curl_library() {
  static const Result<Curl> loaded = load_curl();
  return loaded;
}

struct EasyFree {
  const Curl* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct MultiFree {
  const Curl* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListFree {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// Growth of a body whose length was not announced: doubling from here, never past the limit.
constexpr std::size_t kFirstBodyCapacity = 64 * 1024;

struct Transfer {
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool reserved = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto& body = *transfer->body;
  const std::size_t length = size * count;
  if (!transfer->reserved) {
    // One allocation of the announced size: a 100 MB package must not be copied through
    // successive reallocations (nor be held twice at the peak).
    transfer->reserved = true;
    curl_off_t announced = -1;
    if (transfer->api->easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
      announced = -1;
    if (announced > 0 && static_cast<std::uint64_t>(announced) > transfer->max_body) {
      transfer->too_large = true;
      return 0;
    }
    if (announced > 0) body.reserve(static_cast<std::size_t>(announced));
  }
  if (length > transfer->max_body - body.size()) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  const std::size_t needed = body.size() + length;
  if (needed > body.capacity()) {
    // The vector's own growth would overshoot the limit (up to twice it, and three times at
    // the copy); an endless body is refused at the limit, holding no more than the limit.
    const std::size_t doubled = std::max(body.capacity() * 2, kFirstBodyCapacity);
    body.reserve(std::max(needed, std::min(doubled, transfer->max_body)));
  }
  body.insert(body.end(), data, data + length);
  return length;
}

// libcurl opens its sockets without close-on-exec; the web engine's helper processes would
// inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpOptions options)
    // Without the descriptor an abort is still seen, at the transfer's next look at the flag.
    : options_(std::move(options)), abort_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CurlHttpClient::~CurlHttpClient() {
  if (abort_fd_ >= 0) ::close(abort_fd_);
}

void CurlHttpClient::abort() {
  aborted_.store(true);
  if (abort_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, which leaves it readable all the same.
    (void)!::write(abort_fd_, &one, sizeof one);
  }
}

Result<HttpResponse> CurlHttpClient::get(const HttpRequest& request) {
  const std::string failed = "error sending request for url (" + request.url + "): ";
  if (aborted_.load()) return fail(failed + "the program is ending");
  const auto& library = curl_library();
  if (!library) return fail(failed + library.error());
  const Curl& api = *library;
  std::unique_ptr<CURL, EasyFree> curl(api.easy_init(), EasyFree{&api});
  std::unique_ptr<CURLM, MultiFree> multi(api.multi_init(), MultiFree{&api});
  if (!curl || !multi) return fail(failed + "cannot create a transfer");
  HttpResponse response;
  Transfer transfer{&api, curl.get(), &response.body, request.max_body};
  char error[CURL_ERROR_SIZE] = "";

  std::unique_ptr<curl_slist, ListFree> headers(nullptr, ListFree{&api});
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = api.slist_append(headers.get(), line.c_str());
    if (!appended) return fail(failed + "out of memory");
    (void)headers.release();
    headers.reset(appended);
  }

  const char* protocols = request.https_only ? "https" : "http,https";
  const long min_rate = request.min_rate ? static_cast<long>(request.min_rate->bytes_per_second) : 1L;
  const long rate_window = static_cast<long>(request.min_rate ? request.min_rate->over.count()
                                                              : options_.stall_timeout.count());
  CURL* c = curl.get();
  const bool set = api.easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str()) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&  // several threads
                   api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count())) ==
                       CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_TIMEOUT_MS, request.deadline ? static_cast<long>(request.deadline->count())
                                                                             : 0L) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, min_rate) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, rate_window) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.accept_invalid_certs ? 0L : 1L) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.accept_invalid_hostnames ? 0L : 2L) == CURLE_OK &&
                   (!options_.ca_file || api.easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str()) == CURLE_OK) &&
                   api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                   api.easy_setopt(c, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
  if (!set) return fail(failed + "this libcurl lacks a needed option");
  if (api.multi_add_handle(multi.get(), c) != CURLM_OK) return fail(failed + "cannot start the transfer");

  // The transfer is driven here rather than by curl_easy_perform so that an abort can end it
  // while it waits for the network.
  CURLcode code = CURLE_OK;
  bool aborted = false;
  for (int running = 1;;) {
    if (aborted_.load()) {
      aborted = true;
      break;
    }
    if (const CURLMcode m = api.multi_perform(multi.get(), &running); m != CURLM_OK) {
      (void)api.multi_remove_handle(multi.get(), c);
      return fail(failed + api.multi_strerror(m));
    }
    if (running == 0) break;
    curl_waitfd abort_wait{abort_fd_, CURL_WAIT_POLLIN, 0};
    const unsigned extra = abort_fd_ >= 0 ? 1 : 0;
    if (const CURLMcode m = api.multi_poll(multi.get(), extra ? &abort_wait : nullptr, extra, 1000, nullptr);
        m != CURLM_OK) {
      (void)api.multi_remove_handle(multi.get(), c);
      return fail(failed + api.multi_strerror(m));
    }
  }
  int left = 0;
  while (const CURLMsg* message = api.multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) code = message->data.result;
  }
  (void)api.multi_remove_handle(multi.get(), c);

  if (aborted) return fail(failed + "the program is ending");
  if (transfer.too_large) {
    return fail("error reading the answer of url (" + request.url + "): the body is larger than " +
                std::to_string(request.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string cause = error[0] != '\0' ? error : api.easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && request.https_only) cause = "only https is allowed (" + cause + ")";
    return fail(failed + cause);
  }
  if (api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return fail(failed + "the answer carries no status");
  }
  return response;
}

}  // namespace tavrin::platform
