#include "lib/single_instance.h"

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <mutex>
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

std::string single_instance_socket_path(std::string_view app_identifier) {
  std::string name(app_identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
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
// Listener. Every handler runs on one strand, so the accept-read-callback chain and the stop
// request never run at the same time, whatever number of threads run the io_context.

using asio::local::stream_protocol;

struct SingleInstanceListener::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, Callback cb, ListenerLimits lim)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        peer(strand),
        deadline(strand),
        callback(std::move(cb)),
        limits(lim) {}

  asio::strand<asio::io_context::executor_type> strand;
  stream_protocol::acceptor acceptor;
  stream_protocol::socket peer;
  asio::steady_timer deadline;  // read deadline of the current connection, or accept back-off
  std::uint64_t connection = 0;  // tells a stale deadline from the current one
  std::string message;
  std::array<char, 16 * 1024> chunk{};
  Callback callback;
  ListenerLimits limits;
  bool stopped = false;

  std::mutex callback_mutex;  // held while the callback runs, so the destructor can wait for it
  bool callback_enabled = true;

  void accept_next() {
    if (stopped) return;
    // The accepted socket is handed to the handler rather than written into `peer`: Asio fills
    // the target of an accept outside the strand, where stop() could be closing it.
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, stream_protocol::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(const asio::error_code& ec, stream_protocol::socket socket) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Accept errors such as running out of descriptors tend to repeat; pause briefly
      // rather than spin on them.
      deadline.expires_after(std::chrono::milliseconds(50));
      deadline.async_wait([self = shared_from_this()](const asio::error_code&) { self->accept_next(); });
      return;
    }
    peer = std::move(socket);
    if (peer_uid(peer.native_handle()) != our_uid()) {
      drop();
      return;
    }
    message.clear();
    const std::uint64_t current = ++connection;
    deadline.expires_after(limits.read_timeout);
    deadline.async_wait([self = shared_from_this(), current](const asio::error_code& wait_ec) {
      if (!wait_ec && current == self->connection && self->peer.is_open()) {
        asio::error_code ignored;
        self->peer.cancel(ignored);  // the pending read ends with an error and drops the connection
      }
    });
    read_more();
  }

  void read_more() {
    peer.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (stopped) return;
    message.append(chunk.data(), n);
    if (message.size() > limits.max_message_bytes) return drop();
    if (ec == asio::error::eof) return deliver();
    if (ec) return drop();
    read_more();
  }

  void deliver() {
    deadline.cancel();
    if (auto handover = decode_handover(message)) {
      std::lock_guard lock(callback_mutex);
      if (callback_enabled) {
        // One faulty call must not end the listening for the life of the process.
        try {
          callback(std::move(*handover));
        } catch (...) {
        }
      }
    }
    drop();
  }

  void drop() {
    deadline.cancel();
    asio::error_code ignored;
    peer.close(ignored);
    message.clear();
    message.shrink_to_fit();  // an oversized message must not stay resident
    accept_next();
  }

  void stop() {
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    peer.close(ignored);
    deadline.cancel();
  }
};

Result<std::unique_ptr<SingleInstanceListener>> SingleInstanceListener::start(asio::io_context& io,
                                                                              const std::string& path,
                                                                              Callback callback,
                                                                              ListenerLimits limits) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail("single-instance socket path too long: " + path);
  auto state = std::make_shared<State>(io, std::move(callback), limits);
  const stream_protocol::endpoint endpoint(path);
  asio::error_code ec;
  if (state->acceptor.open(endpoint.protocol(), ec); ec) {
    return fail("single-instance socket: " + ec.message());
  }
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
