/*
 * A blocking HTTP/1.1 server on a kernel-chosen loopback port, run by one background thread that
 * fully handles each accepted connection before polling for the next. handle() reads the request
 * head, records its path and headers, looks up the scripted answer under the mutex, and sends it
 * shaped by the Answer flags. Stalled connections stay open in held_ until the destructor stops
 * the loop, joins the thread and closes them.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace tavrin::testing {
namespace {

// Binding to port 0 lets the kernel pick a free port; getsockname then reads the chosen one back
// into port.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// False once the client has gone.
bool send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return instead of SIGPIPE, so
    // the caller's loop ends rather than the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // stopping_ is set before the join because serve() and the send loops check it only between
  // polls and writes. The sockets are closed after the join so the thread never touches a closed
  // descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  for (int fd : held_) ::close(fd);
}

void LoopbackHttpServer::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackHttpServer::unreachable_url(const std::string& path) {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(port);
  ::close(fd);  // the port was free a moment ago and nothing listens on it now
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to see stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head, giving up after 2 s of silence or on close; any
  // request body is left unread.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  // The path is the text between the first two spaces of the request line, e.g. "GET /a?b
  // HTTP/1.1" gives "/a?b"; otherwise it stays empty and can only match an answer scripted for "".
  if (first != std::string::npos && second != std::string::npos) request.path = line.substr(first + 1, second - first - 1);
  for (std::size_t at = line_end + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string header = head.substr(at, end - at);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') ++value;
      request.headers[name] = header.substr(value);
    }
    at = end + 2;
  }

  Answer answer{404, "not found"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
  }
  if (answer.stall) {
    held_.push_back(fd);
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
  if (!answer.unannounced && !answer.endless) {
    // With stall_after_headers the announced length is 1000 bytes more than is sent, so the client
    // keeps waiting for the rest.
    response += "Content-Length: " +
                std::to_string(answer.body.size() + (answer.stall_after_headers ? 1000 : 0)) + "\r\n";
  }
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  response += "Connection: close\r\n\r\n";
  // A 204 goes out with no body even when one is scripted.
  const std::string_view body = answer.status != 204 ? std::string_view(answer.body) : std::string_view();
  if (answer.trickle.count() == 0) {
    response += body;
    send_all(fd, response);
  } else {
    bool open = send_all(fd, response);
    for (std::size_t at = 0; open && at < body.size() && !stopping_; ++at) {
      std::this_thread::sleep_for(answer.trickle);
      open = send_all(fd, body.substr(at, 1));
    }
  }
  if (answer.endless) {
    const std::string chunk(64 * 1024, 'e');
    while (!stopping_ && send_all(fd, chunk)) {
    }
  }
  if (answer.stall_after_headers) {
    held_.push_back(fd);
    return;
  }
  ::close(fd);
}

}  // namespace tavrin::testing
