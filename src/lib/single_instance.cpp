#include "lib/single_instance.h"

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/utf8.h"

namespace tavrin {
namespace {

constexpr std::string_view kSeparator{"\0\0", 2};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint32_t our_uid() { return static_cast<std::uint32_t>(::geteuid()); }

// The effective uid of the process at the other end of a connected Unix socket, as the kernel
// recorded it at connect (client side) or listen (server side).
std::optional<std::uint32_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.uid);
}

// Removes a socket file left behind by an instance of ours. Checked again right before the
// unlink: another user may have put something at the path since it was last looked at.
void remove_if_our_socket(const std::string& path) {
  const SocketFileStatus status = inspect_socket_file(path);
  if (status.kind == SocketFileStatus::Kind::Socket && status.owner == our_uid()) ::unlink(path.c_str());
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a listener that goes away mid-message must give an error, not SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

bool private_runtime_dir(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat info {};
  if (::lstat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string single_instance_socket_path(std::string_view app_identifier, const char* runtime_dir) {
  std::string name(app_identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  name += "_si.sock";
  if (private_runtime_dir(runtime_dir)) {
    std::string path(runtime_dir);
    if (path.back() != '/') path += '/';
    path += name;
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  }
  return "/tmp/" + name;
}

std::string encode_handover(std::string_view cwd, std::span<const std::string> args) {
  std::string out = to_utf8_lossy(cwd);
  out += kSeparator;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += '\0';
    out += to_utf8_lossy(args[i]);
  }
  return out;
}

std::optional<Handover> decode_handover(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  Handover handover;
  std::string_view arg_text;
  if (const std::size_t separator = bytes.find(kSeparator); separator != std::string_view::npos) {
    handover.cwd = std::string(bytes.substr(0, separator));
    arg_text = bytes.substr(separator + kSeparator.size());
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t zero = arg_text.find('\0', start);
    if (zero == std::string_view::npos) {
      handover.args.emplace_back(arg_text.substr(start));
      break;
    }
    handover.args.emplace_back(arg_text.substr(start, zero - start));
    start = zero + 1;
  }
  return handover;
}

SocketFileStatus inspect_socket_file(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {errno == ENOENT ? SocketFileStatus::Kind::Missing : SocketFileStatus::Kind::Unreadable, 0};
  }
  const auto kind = S_ISSOCK(info.st_mode) ? SocketFileStatus::Kind::Socket : SocketFileStatus::Kind::Other;
  return {kind, static_cast<std::uint32_t>(info.st_uid)};
}

bool socket_file_trusted(const SocketFileStatus& status, std::uint32_t uid) {
  switch (status.kind) {
    case SocketFileStatus::Kind::Missing:
      return true;
    case SocketFileStatus::Kind::Socket:
      return status.owner == uid;
    case SocketFileStatus::Kind::Other:
    case SocketFileStatus::Kind::Unreadable:
      return false;
  }
  return false;
}

StartupDecision check_single_instance(const std::string& path, std::string_view message,
                                      std::chrono::milliseconds send_timeout) {
  if (!socket_file_trusted(inspect_socket_file(path), our_uid())) return StartupDecision::OwnInstance;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return StartupDecision::OwnInstance;
  path.copy(address.sun_path, path.size());

  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return StartupDecision::OwnInstance;
  // On Unix sockets the send timeout also bounds a connect that waits for room in a full
  // listen queue.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(send_timeout).count();
  const timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return StartupDecision::OwnInstance;
  }

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      remove_if_our_socket(path);
      return StartupDecision::FirstInstance;
    }
    return StartupDecision::OwnInstance;
  }
  // Someone else listening at our path learns nothing from us.
  if (peer_uid(fd.get()) != our_uid()) return StartupDecision::OwnInstance;
  if (!send_all(fd.get(), message)) return StartupDecision::OwnInstance;
  return StartupDecision::HandedOver;  // the descriptor closes on return, which ends the message
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (!held_) return;
  held_ = false;
  remove_if_our_socket(path_);
}

// ---------------------------------------------------------------------------------------------
// Listener. Everything runs on one strand and never waits: connections are read without
// blocking whenever they have data, so one slow sender holds up nobody else, and messages are
// taken in the order their connections were accepted, so launches made one after the other
// are served in that order.

using asio::local::stream_protocol;

namespace {

enum class ReadOutcome { Complete, Pending, Failed };

// Reads what `fd` holds now without waiting. Complete once the sender has closed its end.
ReadOutcome read_available(int fd, std::string& message, std::size_t limit) {
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return ReadOutcome::Complete;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::Pending : ReadOutcome::Failed;
    }
    message.append(chunk, static_cast<std::size_t>(n));
    if (message.size() > limit) return ReadOutcome::Failed;
  }
}

}  // namespace

struct SingleInstanceListener::State : std::enable_shared_from_this<State> {
  // A connection whose message has not fully arrived yet.
  struct Connection {
    Connection(asio::strand<asio::io_context::executor_type>& strand) : socket(strand), deadline(strand) {}
    stream_protocol::socket socket;
    asio::steady_timer deadline;
    std::string message;
  };

  State(asio::io_context& io, Callback cb, ListenerLimits lim)
      : strand(asio::make_strand(io)), acceptor(strand), backoff(strand), callback(std::move(cb)), limits(lim) {}

  asio::strand<asio::io_context::executor_type> strand;
  stream_protocol::acceptor acceptor;
  asio::steady_timer backoff;  // pause after a failed accept
  Callback callback;
  ListenerLimits limits;
  bool stopped = false;
  std::vector<std::shared_ptr<Connection>> open;  // in the order they were accepted

  std::mutex callback_mutex;  // held while the callback runs, so the destructor can wait for it
  bool callback_enabled = true;

  void accept_next() {
    if (stopped) return;
    acceptor.async_wait(stream_protocol::acceptor::wait_read,
                        [self = shared_from_this()](const asio::error_code& ec) { self->on_acceptable(ec); });
  }

  void on_acceptable(const asio::error_code& ec) {
    if (stopped || ec == asio::error::operation_aborted) return;
    // accept4 rather than Asio's accept: the descriptor must be close-on-exec from its first
    // moment, before any other thread can start a process.
    while (!ec) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        take(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Errors such as running out of descriptors tend to repeat; pause rather than spin.
      backoff.expires_after(std::chrono::milliseconds(50));
      backoff.async_wait([self = shared_from_this()](const asio::error_code&) { self->accept_next(); });
      return;
    }
    accept_next();
  }

  void take(int fd) {
    if (peer_uid(fd) != our_uid()) {
      ::close(fd);
      return;
    }
    // Earlier connections first, so that they keep their turn.
    serve_open();
    // A launch has usually written its whole message and closed by now: served at once.
    std::string message;
    const ReadOutcome outcome = read_available(fd, message, limits.max_message_bytes);
    if (outcome != ReadOutcome::Pending) {
      ::close(fd);
      if (outcome == ReadOutcome::Complete) deliver(message);
      return;
    }
    // At the cap the oldest connection makes room. Refusing the newest instead would lose a
    // launch that the listener happened to accept between its connect and its write: it would
    // see its write fail and start a second full instance.
    if (open.size() >= limits.max_open_connections && !open.empty()) drop(open.front());
    auto connection = std::make_shared<Connection>(strand);
    asio::error_code assign_error;
    if (connection->socket.assign(stream_protocol(), fd, assign_error); assign_error) {
      ::close(fd);
      return;
    }
    connection->message = std::move(message);
    open.push_back(connection);
    connection->deadline.expires_after(limits.read_timeout);
    connection->deadline.async_wait([self = shared_from_this(), weak = std::weak_ptr(connection)](const asio::error_code& ec) {
      if (auto c = weak.lock(); c && !ec) self->drop(c);
    });
    wait_for_data(connection);
  }

  void wait_for_data(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_wait(stream_protocol::socket::wait_read,
                                  [self = shared_from_this(), weak = std::weak_ptr(connection)](const asio::error_code& ec) {
                                    if (self->stopped || ec == asio::error::operation_aborted) return;
                                    self->serve_open();
                                    if (auto c = weak.lock(); c && c->socket.is_open()) self->wait_for_data(c);
                                  });
  }

  // Reads every open connection as far as it goes, in accepting order, and delivers or drops
  // the ones that have ended.
  void serve_open() {
    for (std::size_t i = 0; i < open.size();) {
      const auto connection = open[i];
      const ReadOutcome outcome =
          read_available(connection->socket.native_handle(), connection->message, limits.max_message_bytes);
      if (outcome == ReadOutcome::Pending) {
        ++i;
        continue;
      }
      std::string message = std::move(connection->message);
      drop(connection);
      if (outcome == ReadOutcome::Complete) deliver(message);
    }
  }

  void drop(const std::shared_ptr<Connection>& connection) {
    std::erase(open, connection);
    connection->deadline.cancel();
    asio::error_code ignored;
    connection->socket.close(ignored);
    connection->message = {};
  }

  void deliver(const std::string& message) {
    if (stopped) return;
    auto handover = decode_handover(message);
    if (!handover) return;
    std::lock_guard lock(callback_mutex);
    if (!callback_enabled) return;
    // One faulty call must not end the listening for the life of the process.
    try {
      callback(std::move(*handover));
    } catch (...) {
    }
  }

  void stop() {
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    while (!open.empty()) drop(open.front());
  }
};

Result<std::unique_ptr<SingleInstanceListener>> SingleInstanceListener::start(asio::io_context& io,
                                                                              const std::string& path,
                                                                              Callback callback,
                                                                              ListenerLimits limits) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail("single-instance socket path too long: " + path);
  auto state = std::make_shared<State>(io, std::move(callback), limits);
  // Made here rather than by Asio, which opens sockets without close-on-exec.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("single-instance socket: ") + std::strerror(errno));
  asio::error_code ec;
  if (state->acceptor.assign(stream_protocol(), fd, ec); ec) {
    ::close(fd);
    return fail("single-instance socket: " + ec.message());
  }
  const stream_protocol::endpoint endpoint(path);
  if (state->acceptor.bind(endpoint, ec); ec) {
    return fail("cannot bind the single-instance socket " + path + ": " + ec.message());
  }
  // Other users cannot connect then; their credentials are still checked on each connection.
  ::chmod(path.c_str(), 0600);
  if (state->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    ::unlink(path.c_str());  // just bound by us
    return fail("cannot listen on the single-instance socket " + path + ": " + ec.message());
  }
  asio::post(state->strand, [state] { state->accept_next(); });
  return std::unique_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(state)));
}

SingleInstanceListener::~SingleInstanceListener() {
  if (state_->strand.running_in_this_thread()) {
    // Called from the callback or another handler of ours: the lock, if held, is ours.
    state_->callback_enabled = false;
  } else {
    std::lock_guard lock(state_->callback_mutex);
    state_->callback_enabled = false;
  }
  asio::post(state_->strand, [state = state_] { state->stop(); });
}

}  // namespace tavrin
