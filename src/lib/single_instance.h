#pragma once
// Single instance: a second launch hands its working directory and arguments to the running
// instance over a Unix-domain stream socket and ends; the running instance calls back.
//
// The socket lives in the user's private runtime folder when there is one. Otherwise it lives
// in /tmp, which every user of the machine shares, so neither side takes what it finds there
// on trust: a file at the path that another user owns, or that is not a socket, is neither
// connected to nor removed, and a peer whose credentials name another user is ignored on both
// ends of the connection.
//
// Every descriptor here is close-on-exec: a helper process that inherited the listening socket
// would keep it listening after this process died, and every later launch would hand over to
// nobody.
//
// How the platform layer puts the pieces together at start-up:
//   switch (check_single_instance(path, encode_handover(cwd, args))) {
//     HandedOver    -> exit with status 0 at once;
//     FirstInstance -> keep an InstanceLock(path) until the event loop ends, and start a
//                      SingleInstanceListener (a bind failure means running without one);
//     OwnInstance   -> carry on without listening.
//   }
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavrin {

// "{folder}/{id}_si.sock" with every "." and "-" of the identifier turned into "_". The folder
// is `runtime_dir` (the value of XDG_RUNTIME_DIR, may be null) when private_runtime_dir accepts
// it and the path fits a socket address, else "/tmp".
std::string single_instance_socket_path(std::string_view app_identifier, const char* runtime_dir = nullptr);

// An absolute path to a real directory (not a link) that the effective user owns and that
// nobody else may enter, read or write: only then can no other user put a file into it.
bool private_runtime_dir(const char* path);

// One hand-over message: the working directory, 0x00 0x00, then the arguments joined by 0x00.
// Bytes that are not UTF-8 become U+FFFD.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Handover&, const Handover&) = default;
};
std::string encode_handover(std::string_view cwd, std::span<const std::string> args);

// nullopt when `bytes` is not valid UTF-8. Without the 0x00 0x00 pair both the directory and
// the argument text are empty, which gives one empty argument.
std::optional<Handover> decode_handover(std::string_view bytes);

// What lstat found at the socket path, reduced to what the trust decision needs.
struct SocketFileStatus {
  enum class Kind {
    Missing,     // nothing at the path
    Socket,
    Other,       // a regular file, a symbolic link, a directory, ...
    Unreadable,  // lstat failed for another reason than a missing file
  };
  Kind kind = Kind::Missing;
  std::uint32_t owner = 0;  // meaningful for Socket and Other
};
SocketFileStatus inspect_socket_file(const std::string& path);

// Whether the path may be connected to, and removed when nobody listens there: only when
// nothing is there or when it is a socket owned by `our_uid`.
bool socket_file_trusted(const SocketFileStatus& status, std::uint32_t our_uid);

enum class StartupDecision {
  HandedOver,     // the message reached a running instance of ours; the caller exits with 0
  FirstInstance,  // nobody listens (any stale socket file of ours is removed): become the instance
  OwnInstance,    // anything else: run on without handing over and without listening
};

// Sends `message` to the instance listening at `path`, if any. Never exits the process.
// `send_timeout` bounds the wait for a listener whose queue is full and the write itself,
// so a hung first instance cannot hang every later launch; running out of it counts as a
// failed write.
StartupDecision check_single_instance(const std::string& path, std::string_view message,
                                      std::chrono::milliseconds send_timeout = std::chrono::seconds(5));

// Held by the first instance for its whole life; removes the socket file when released or
// destroyed (a failure is ignored, and a file that is not our socket is left alone).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(std::string path) : path_(std::move(path)), held_(true) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  void release();
  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool held_ = false;
};

struct ListenerLimits {
  // A memory guard: a hand-over is a directory and a command line, far below this.
  std::size_t max_message_bytes = std::size_t{1} << 20;
  // How long one connection may take to deliver its message.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // Connections still being read at once; a new one beyond it closes the oldest at once, so
  // clients that hold connections open cannot keep a launch out.
  std::size_t max_open_connections = 32;
};

// Listens at the socket path and calls back once per hand-over.
//
// Threading: connections are read at the same time, each with its own time limit; the
// callback runs on whichever thread of the io_context runs the handler, never two at once.
// A connection whose peer is another user, whose read fails or runs out of time, whose
// message is too big or not UTF-8 is dropped without a call; a failed accept is skipped and
// the next connection awaited.
// Once the destructor has returned the callback is not called again (a call in progress on
// another thread is waited for).
class SingleInstanceListener {
 public:
  using Callback = std::function<void(Handover)>;

  // Binds and starts listening; an error when the socket cannot be bound.
  static Result<std::unique_ptr<SingleInstanceListener>> start(asio::io_context& io, const std::string& path,
                                                               Callback callback, ListenerLimits limits = {});
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

 private:
  struct State;
  explicit SingleInstanceListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
