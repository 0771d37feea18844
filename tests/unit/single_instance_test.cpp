/*
 * Tests the single-instance mechanism that lets a second launch hand its working directory and
 * arguments to a running instance over a Unix socket. The first part checks pure functions: how
 * the socket path is chosen from an id and a runtime folder, how a hand-over is encoded to bytes
 * and decoded back, and which file states at the path are trusted. The second part binds real
 * sockets in a fresh temporary folder per test and drives check_single_instance,
 * SingleInstanceListener and InstanceLock together, with IoThreads running the listener and
 * Received collecting what reaches the callback. The last part runs only as root and forks
 * children that switch to another user, to check that a socket or connection of another user is
 * neither trusted nor served.
 */
#include "lib/single_instance.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Kind = SocketFileStatus::Kind;

using namespace std::string_literals;

}  // namespace

// Readable failures: the arguments and the directory with their NUL bytes shown.
void PrintTo(const Handover& h, std::ostream* os) {
  *os << "{cwd " << ::testing::PrintToString(h.cwd) << ", args " << ::testing::PrintToString(h.args) << "}";
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pure pieces

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in the array itself and creates the folder, so the array
  // must be writable and its final text is the path. A failure throws, so no test runs without its
  // folder.
  TempDir() {
    char pattern[] = "/tmp/tavrin-si-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Uses the error_code overload so a removal failure is swallowed rather than thrown out of a
  // destructor. Everything created inside, sockets and links included, goes with the folder.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};


// Each '.' or '-' maps to exactly one '_', so runs are not merged: "a..b--c.-d" keeps its four
// separators as four underscores. An empty id still yields a path, "/tmp/_si.sock".
TEST(SingleInstancePath, dots_and_hyphens_each_become_one_underscore) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.dulvix.tavrin", "/tmp/com_dulvix_tavrin_si.sock"},
      {"com-dulvix-tavrin", "/tmp/com_dulvix_tavrin_si.sock"},
      {"a..b--c.-d", "/tmp/a__b__c__d_si.sock"},
      {"Mixed_Case.app", "/tmp/Mixed_Case_app_si.sock"},
      {"", "/tmp/_si.sock"},
  };
  // The id is streamed into the failure message so a failing row can be identified.
  for (const auto& [id, path] : cases) EXPECT_EQ(single_instance_socket_path(id), path) << id;
}

// Another user can put a file into /tmp but not into a private runtime folder; a folder that
// others can enter or that is not ours gives no such protection.
TEST(SingleInstancePath, the_private_runtime_folder_is_used_when_it_is_ours_alone) {
  TempDir dir;
  const std::string runtime = dir.path() + "/runtime";
  const std::string open_runtime = dir.path() + "/open";
  const std::string link = dir.path() + "/link";
  const std::string file = dir.path() + "/file";
  // mkdir's mode is filtered by the umask, so the open folder is set to exactly 0711 with chmod
  // afterwards; that gives others search permission while the owner still has 0700.
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open_runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_runtime.c_str(), 0711), 0);
  ASSERT_EQ(::symlink(runtime.c_str(), link.c_str()), 0);
  std::ofstream(file) << "x";
  // A real, private folder whose name alone is so long that appending the socket file name would
  // exceed sun_path; it must still fall back even though the folder is otherwise acceptable.
  const std::string too_long = runtime + "/" + std::string(90, 'd');
  ASSERT_EQ(::mkdir(too_long.c_str(), 0700), 0);

  const std::string fallback = "/tmp/com_dulvix_tavrin_si.sock";
  // A trailing slash gives the same path as without it, so no doubled slash appears. Every
  // rejected folder gives the /tmp fallback, never an error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {runtime, runtime + "/com_dulvix_tavrin_si.sock"},
      {runtime + "/", runtime + "/com_dulvix_tavrin_si.sock"},
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/runtime", fallback},
      {open_runtime, fallback},  // others may enter
      {"/tmp", fallback},        // everybody may write
      {link, fallback},          // whoever owns the link's folder could point it elsewhere
      {file, fallback},
      {dir.path() + "/missing", fallback},
      {too_long, fallback},  // the socket address would not hold the path
  };
  for (const auto& [runtime_dir, expected] : cases) {
    // nullopt is passed as a null pointer, standing for an unset runtime variable; the failure
    // message prints "(unset)" for that row.
    EXPECT_EQ(single_instance_socket_path("com.dulvix.tavrin", runtime_dir ? runtime_dir->c_str() : nullptr), expected)
        << runtime_dir.value_or("(unset)");
  }
}

TEST(SingleInstanceMessage, encoding_puts_the_pair_after_the_directory_and_single_nuls_between_args) {
  const std::vector<std::string> example = {"/Applications/X.app/Contents/MacOS/x", "--flag"};
  // The 's' suffix builds a std::string of the full length; without it the literal would stop at
  // its first NUL. Layout: directory, the NUL pair, then the arguments joined by single NULs.
  EXPECT_EQ(encode_handover("/Users/me", example),
            "/Users/me\0\0/Applications/X.app/Contents/MacOS/x\0--flag"s);

  const std::vector<std::string> with_empty = {"/bin/x", "", "y"};
  // An empty directory makes the message start with the pair, and the empty argument shows as two
  // NULs between "/bin/x" and "y"; that is not taken for the separator because decoding splits
  // only at the first pair.
  EXPECT_EQ(encode_handover("", with_empty), "\0\0/bin/x\0\0y"s);

  // Bytes that are not UTF-8 are replaced on the sending side, in the directory and in arguments.
  const std::vector<std::string> latin1 = {"/bin/x", "caf\xE9"};
  // Each invalid byte in the directory and in the arguments becomes the same three-byte sequence,
  // so the encoded message always decodes.
  EXPECT_EQ(encode_handover("/home/j\xE9r", latin1),
            "/home/j\xEF\xBF\xBDr\0\0/bin/x\0caf\xEF\xBF\xBD"s);
}

struct DecodeCase {
  const char* name;
  std::string input;
  // nullopt means decode_handover rejects the input; otherwise the exact Handover expected.
  std::optional<Handover> expected;
};

TEST(SingleInstanceMessage, decoding_splits_at_the_first_pair_and_keeps_empty_arguments) {
  // A message with no pair is not rejected: it decodes to an empty directory and one empty
  // argument. In "/a\0b\0\0c" the lone NUL after "/a" is not a pair, so the directory is "/a\0b";
  // in "/a\0\0\0b" the pair ends at the second NUL and the remaining "\0b" splits into "" and "b".
  // Invalid UTF-8 anywhere, including an encoded surrogate, rejects the whole message.
  const DecodeCase cases[] = {
      {"documented_example", "/Users/me\0\0/Applications/X.app/Contents/MacOS/x\0--flag"s,
       Handover{{"/Applications/X.app/Contents/MacOS/x", "--flag"}, "/Users/me"}},
      {"no_pair_gives_empty_cwd_and_one_empty_arg", "/Users/me/x", Handover{{""}, ""}},
      {"single_nul_is_not_the_pair", "/a\0b"s, Handover{{""}, ""}},
      {"empty_message", "", Handover{{""}, ""}},
      {"pair_only", "\0\0"s, Handover{{""}, ""}},
      {"trailing_nul_gives_trailing_empty_arg", "/d\0\0a\0"s, Handover{{"a", ""}, "/d"}},
      {"empty_argument_in_the_middle", "/d\0\0a\0\0b"s, Handover{{"a", "", "b"}, "/d"}},
      {"first_pair_wins_over_a_later_one", "/a\0b\0\0c"s, Handover{{"c"}, "/a\0b"s}},
      {"third_nul_starts_the_args", "/a\0\0\0b"s, Handover{{"", "b"}, "/a"}},
      {"replacement_character_is_valid", "/\xEF\xBF\xBD\0\0x"s, Handover{{"x"}, "/\xEF\xBF\xBD"}},
      {"invalid_utf8_in_args", "/d\0\0caf\xE9"s, std::nullopt},
      {"invalid_utf8_without_pair", "\xFF", std::nullopt},
      {"surrogate_is_invalid", "/d\0\0\xED\xA0\x80"s, std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the row in any failure, and PrintTo above makes a Handover print
    // readably.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_handover(c.input), c.expected);
  }
}

TEST(SingleInstanceTrust, only_a_missing_file_or_a_socket_of_ours_is_trusted) {
  struct Row {
    const char* name;
    SocketFileStatus status;
    std::uint32_t us;
    bool trusted;
  };
  // Only Missing, for any owner, or a Socket whose owner equals `us` is trusted. The two rows with
  // uid 0 show root gets no exception in either direction, and a failed lstat (Unreadable) is
  // never trusted even with our uid.
  const Row rows[] = {
      {"nothing_there", {Kind::Missing, 0}, 1000, true},
      {"our_socket", {Kind::Socket, 1000}, 1000, true},
      {"socket_of_another_user", {Kind::Socket, 1001}, 1000, false},
      {"root_socket_for_a_user", {Kind::Socket, 0}, 1000, false},
      {"user_socket_for_root", {Kind::Socket, 1000}, 0, false},
      {"our_regular_file_or_link", {Kind::Other, 1000}, 1000, false},
      {"foreign_regular_file", {Kind::Other, 1001}, 1000, false},
      {"lstat_failed", {Kind::Unreadable, 1000}, 1000, false},
  };
  for (const auto& r : rows) EXPECT_EQ(socket_file_trusted(r.status, r.us), r.trusted) << r.name;
}

// ---------------------------------------------------------------------------------------------
// Real sockets in a private folder


// A raw Unix socket bound at `path`, listening with `backlog` when asked. -1 on failure.
int bind_raw(const std::string& path, std::optional<int> backlog) {
  // SOCK_CLOEXEC is set at creation, so a socket made here is never inherited across exec.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zero from value-initialising the address
  // always terminates it; a longer path is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Short-circuit order: bind is not tried on a failed socket, and listen runs only when a backlog
  // was given. Any failure closes the descriptor and returns -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog && ::listen(fd, *backlog) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int connect_raw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Same address rules as bind_raw; a refused or missing socket gives -1 with the descriptor
  // closed.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file that stays behind once its socket is closed, as a killed instance leaves it.
bool make_stale_socket(const std::string& path) {
  // Binding creates the socket file and closing does not unlink it, so a socket file with no
  // listener behind it is left at the path.
  const int fd = bind_raw(path, std::nullopt);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // gone.
  return ::lstat(path.c_str(), &info) == 0;
}

class IoThreads {
 public:
  // The work guard keeps io.run() from returning while no work is queued, so the threads stay
  // ready for handlers posted later by the listener.
  explicit IoThreads(int count) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    // Dropping the guard and stopping makes every run() return even with handlers still pending;
    // the threads must be joined before io is destroyed, which member order ensures because io is
    // declared first and so destroyed last.
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class Received {
 public:
  // The callback captures this, so a Received must outlive anything that can still call it; in the
  // tests it is declared before the listener and therefore destroyed after it.
  SingleInstanceListener::Callback callback() {
    return [this](Handover h) {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(h));
      changed_.notify_all();
    };
  }
  // A guard against hanging, not a measure of speed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than count items arrived within 10s; the predicate also covers items
    // that arrived before waiting began.
    return changed_.wait_for(lock, 10s, [&] { return items_.size() >= count; });
  }
  std::vector<Handover> items() {
    // Returns a copy taken under the lock, so callers can inspect it while the callback keeps
    // appending.
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handover> items_;
};

std::string message(std::string_view cwd, std::vector<std::string> args) { return encode_handover(cwd, args); }

class SingleInstanceSocket : public ::testing::Test {
 protected:
  TempDir dir;
  // A fresh folder per test; the socket path lives inside it, so tests never share a socket file.
  std::string path = dir.path() + "/app_si.sock";
};

TEST_F(SingleInstanceSocket, no_file_at_the_path_makes_the_first_instance) {
  EXPECT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::FirstInstance);
  // Deciding FirstInstance does not create the socket file; binding is left to the listener.
  EXPECT_FALSE(exists(path));
}

TEST_F(SingleInstanceSocket, stale_socket_file_of_ours_is_removed_and_the_launch_becomes_first_instance) {
  ASSERT_TRUE(make_stale_socket(path));
  EXPECT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::FirstInstance);
  // A socket file of ours with nothing listening is removed and the launch proceeds as first.
  EXPECT_FALSE(exists(path));
}

TEST_F(SingleInstanceSocket, regular_file_at_the_path_is_left_alone_and_the_launch_runs_on_its_own) {
  std::ofstream(path) << "not a socket";
  // A file that is not a socket is neither trusted nor removed; the launch just runs alone and the
  // content is unchanged.
  EXPECT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::OwnInstance);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

TEST_F(SingleInstanceSocket, symbolic_link_at_the_path_is_not_followed_even_to_a_socket_of_ours) {
  const std::string target = dir.path() + "/elsewhere.sock";
  ASSERT_TRUE(make_stale_socket(target));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // The link is judged as itself, a non-socket, so neither the link nor its target is touched even
  // though the target is our own socket.
  EXPECT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::OwnInstance);
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(target));
}

TEST_F(SingleInstanceSocket, path_too_long_for_a_socket_address_runs_on_its_own_and_cannot_be_bound) {
  const std::string long_path = dir.path() + "/" + std::string(120, 'a');
  // 120 characters after the folder exceeds sun_path, so the check runs alone and the listener
  // refuses to start with a message containing "too long".
  EXPECT_EQ(check_single_instance(long_path, "x"), StartupDecision::OwnInstance);
  asio::io_context io;
  const auto listener = SingleInstanceListener::start(io, long_path, [](Handover) {});
  ASSERT_FALSE(listener.has_value());
  EXPECT_NE(listener.error().find("too long"), std::string::npos) << listener.error();
}

TEST_F(SingleInstanceSocket, second_launch_hands_over_its_directory_and_arguments) {
  // Order used by a real first launch: decide, hold the lock over the path, then start listening;
  // the lock removes the socket file when it leaves scope.
  ASSERT_EQ(check_single_instance(path, message("/", {"first"})), StartupDecision::FirstInstance);
  InstanceLock lock(path);
  IoThreads threads(2);
  Received received;
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback());
  ASSERT_TRUE(listener.has_value()) << listener.error();

  struct stat info {};
  // stat follows the path to the bound socket; its permission bits must be exactly 0600.
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The trailing empty argument must survive the hand-over.
  EXPECT_EQ(check_single_instance(path, message("/home/me", {"/opt/tavrin/tavrin-desktop", "--flag", ""})),
            StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  const auto items = received.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].cwd, "/home/me");
  EXPECT_EQ(items[0].args, (std::vector<std::string>{"/opt/tavrin/tavrin-desktop", "--flag", ""}));
}

TEST_F(SingleInstanceSocket, launches_in_quick_succession_are_each_served_once_in_turn) {
  IoThreads threads(4);
  Received received;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  auto record = received.callback();
  // running counts callbacks in progress; if it was already non-zero when a call began, two calls
  // overlapped. Four io threads give overlapping calls every chance to happen.
  auto listener = SingleInstanceListener::start(threads.io, path, [&](Handover h) {
    if (running.fetch_add(1) != 0) overlap.fetch_add(1);
    std::this_thread::sleep_for(2ms);  // widens the window in which a second call could overlap
    record(std::move(h));
    running.fetch_sub(1);
  });
  ASSERT_TRUE(listener.has_value()) << listener.error();

  constexpr int kLaunches = 25;
  for (int i = 0; i < kLaunches; ++i) {
    // Each launch is complete before the next starts, so the listener receives connections in loop
    // order.
    ASSERT_EQ(check_single_instance(path, message("/", {"app", std::to_string(i)})), StartupDecision::HandedOver)
        << i;
  }
  ASSERT_TRUE(received.wait_for(kLaunches));
  const auto items = received.items();
  ASSERT_EQ(items.size(), std::size_t{kLaunches});
  // Arrival order must match launch order: item i carries the argument i.
  for (int i = 0; i < kLaunches; ++i) EXPECT_EQ(items[i].args.at(1), std::to_string(i));
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(SingleInstanceSocket, invalid_utf8_message_is_dropped_and_the_next_launch_still_served) {
  IoThreads threads(1);
  Received received;
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback());
  ASSERT_TRUE(listener.has_value()) << listener.error();

  // The raw bytes bypass encode_handover, which would have replaced the invalid byte. The sender
  // still reports HandedOver because it only knows the bytes were sent.
  EXPECT_EQ(check_single_instance(path, "/d\0\0caf\xE9"s), StartupDecision::HandedOver);
  EXPECT_EQ(check_single_instance(path, message("/d", {"ok"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  // Connections are served in order, so the first one has been dealt with by now.
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{"ok"}, "/d"}}));
}

TEST_F(SingleInstanceSocket, message_over_the_size_bound_is_dropped_and_one_at_the_bound_is_served) {
  IoThreads threads(1);
  Received received;
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback(), {.max_message_bytes = 64});
  ASSERT_TRUE(listener.has_value()) << listener.error();

  // Sizes: "/d" is 2 bytes, the pair 2, then 61 or 60 bytes of argument, giving 65 and 64 against
  // a bound of 64.
  const std::string too_big = message("/d", {std::string(61, 'a')});
  const std::string at_bound = message("/d", {std::string(60, 'b')});
  ASSERT_EQ(too_big.size(), 65u);
  ASSERT_EQ(at_bound.size(), 64u);
  EXPECT_EQ(check_single_instance(path, too_big), StartupDecision::HandedOver);
  EXPECT_EQ(check_single_instance(path, at_bound), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  // Only the message at the bound reaches the callback; the larger one is dropped silently.
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{std::string(60, 'b')}, "/d"}}));
}

TEST_F(SingleInstanceSocket, sender_that_never_closes_is_cut_off_and_later_launches_get_through) {
  IoThreads threads(1);
  Received received;
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback(), {.read_timeout = 100ms});
  ASSERT_TRUE(listener.has_value()) << listener.error();

  const int stalled = connect_raw(path);
  ASSERT_GE(stalled, 0);
  // Eleven bytes of a message without ever closing the write side, so the listener never sees end
  // of input for this connection.
  ASSERT_EQ(::send(stalled, "/d\0\0partial", 11, MSG_NOSIGNAL), 11);
  EXPECT_EQ(check_single_instance(path, message("/d", {"next"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{"next"}, "/d"}}));
  char byte;
  // recv returning 0 means the listener shut the connection after the 100ms read limit, not that
  // data arrived.
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0) << "the listener closed the stalled connection";
  ::close(stalled);
}

// Clients that connect and send nothing (hung launches, anything of the same user) must not
// hold up a launch: each connection is read on its own, and beyond the cap the oldest
// connection is closed at once.
TEST_F(SingleInstanceSocket, idle_connections_neither_delay_a_hand_over_nor_outnumber_the_cap) {
  IoThreads threads(2);
  Received received;
  // The read limit is far beyond the test's guard: only concurrent reading gets the launch through.
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback(),
                                                {.read_timeout = std::chrono::hours(1), .max_open_connections = 4});
  ASSERT_TRUE(listener.has_value()) << listener.error();

  std::vector<int> idle;
  // Exactly as many idle connections as the cap of 4 before the first launch.
  for (int i = 0; i < 4; ++i) idle.push_back(connect_raw(path));
  ASSERT_EQ(check_single_instance(path, message("/d", {"first"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));

  // Many more idle clients than the cap, then a launch: still served.
  for (int i = 0; i < 100; ++i) idle.push_back(connect_raw(path));
  ASSERT_EQ(check_single_instance(path, message("/d", {"second"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{"first"}, "/d"}, {{"second"}, "/d"}}));

  // Closed long before the read limit: all but the last few, which the cap lets stay open.
  std::size_t closed = 0;
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    pollfd hung_up{fd, POLLIN, 0};
    char byte;
    // All but the last four descriptors are given up to 10s to show a hang-up; the last four are
    // only polled. A connection counts as closed when it is readable and recv reads end of input.
    if (::poll(&hung_up, 1, closed + 4 < idle.size() ? 10000 : 0) == 1 && ::recv(fd, &byte, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  // With 104 idle connections, at least 100 must have been closed by the listener.
  EXPECT_GE(closed, idle.size() - 4);
}

// A helper process (WebKit's web and network processes) must not inherit the listening socket
// or a connection: the socket would keep listening after this process died.
TEST_F(SingleInstanceSocket, every_descriptor_of_the_listener_is_close_on_exec) {
  IoThreads threads(1);
  auto listener = SingleInstanceListener::start(threads.io, path, [](Handover) {},
                                                {.read_timeout = std::chrono::hours(1)});
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const int idle = connect_raw(path);
  ASSERT_GE(idle, 0);

  // The listener's socket and the accepted connections are the descriptors bound at the path.
  const auto ours = [&] {
    std::vector<int> found;
    // getsockname on the listening socket and on an accepted connection reports the bound path;
    // the client end made by connect_raw is unbound, so it does not match. Descriptors that are
    // not sockets fail getsockname and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_un address{};
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
          path == address.sun_path) {
        found.push_back(fd);
      }
    }
    return found;
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ours().size() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const std::vector<int> fds = ours();
  ASSERT_EQ(fds.size(), 2u) << "the listening socket and the accepted connection";
  // FD_CLOEXEC must be set on both the listening socket and the accepted connection.
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  ::close(idle);
}

TEST_F(SingleInstanceSocket, callback_that_throws_does_not_stop_the_listening) {
  IoThreads threads(1);
  Received received;
  auto record = received.callback();
  auto listener = SingleInstanceListener::start(threads.io, path, [&](Handover h) {
    // The throw escapes the callback; the listener must absorb it and keep accepting.
    if (h.args.at(0) == "boom") throw std::runtime_error("boom");
    record(std::move(h));
  });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_EQ(check_single_instance(path, message("/", {"boom"})), StartupDecision::HandedOver);
  EXPECT_EQ(check_single_instance(path, message("/", {"after"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{"after"}, "/"}}));
}

TEST_F(SingleInstanceSocket, destroyed_listener_stops_listening_and_never_calls_back) {
  IoThreads threads(2);
  std::atomic<int> calls{0};
  auto listener = SingleInstanceListener::start(threads.io, path, [&](Handover) { calls.fetch_add(1); });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // Resets what the returned value holds, ending the listener while both io threads still run.
  listener->reset();

  // The socket closes on the listener's own thread, soon after; launches meanwhile may still
  // be queued or cut off mid-write, but none of them may reach the callback.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  StartupDecision decision;
  // Retries every 1ms for up to 10s until no listener answers and the launch becomes first;
  // launches in between may report HandedOver without anything being delivered.
  while ((decision = check_single_instance(path, message("/", {"x"}))) != StartupDecision::FirstInstance &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(decision, StartupDecision::FirstInstance);
  // No launch, whether queued before or during the teardown, may have reached the callback.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(SingleInstanceSocket, destructor_waits_for_a_callback_in_progress) {
  IoThreads threads(2);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The callback signals entry, then blocks until the test releases it; finished is set only after
  // release.
  auto listener = SingleInstanceListener::start(threads.io, path, [&](Handover) {
    entered.set_value();
    released.wait();
    finished = true;
  });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  ASSERT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::HandedOver);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // The destruction runs on another thread so this thread stays free to release the blocked
  // callback.
  auto destroyed = std::async(std::launch::async, [&] {
    listener->reset();
    return finished.load();  // what the caller may rely on once the destructor has returned
  });
  std::this_thread::sleep_for(50ms);  // room for a destructor that does not wait to return early
  release.set_value();
  // true means the destructor returned only after the callback had finished.
  EXPECT_TRUE(destroyed.get());
}

TEST_F(SingleInstanceSocket, bind_failure_is_an_error_and_leaves_the_existing_file) {
  std::ofstream(path) << "occupied";
  asio::io_context io;
  // Binding onto an existing regular file fails; the error must name the path and the file must
  // remain.
  const auto listener = SingleInstanceListener::start(io, path, [](Handover) {});
  ASSERT_FALSE(listener.has_value());
  EXPECT_NE(listener.error().find(path), std::string::npos) << listener.error();
  EXPECT_TRUE(exists(path));
}

TEST_F(SingleInstanceSocket, listener_whose_queue_stays_full_makes_the_launch_run_on_its_own) {
  // Backlog 0 admits one waiting connection; the next connect would wait for an accept that
  // never comes.
  const int hung = bind_raw(path, 0);
  ASSERT_GE(hung, 0);
  const int queued = connect_raw(path);
  ASSERT_GE(queued, 0);
  EXPECT_EQ(check_single_instance(path, message("/", {"x"}), 200ms), StartupDecision::OwnInstance);
  EXPECT_TRUE(exists(path));
  ::close(queued);
  ::close(hung);
}

TEST_F(SingleInstanceSocket, instance_lock_removes_the_socket_file_once_whoever_holds_it) {
  ASSERT_TRUE(make_stale_socket(path));
  // The stale socket file is removed only by whichever lock holds it last, and only once.
  InstanceLock first(path);
  InstanceLock second(std::move(first));
  // A moved-from lock is not held, so releasing it must not remove the file.
  EXPECT_FALSE(first.held());
  first.release();  // moved-from: nothing to do
  EXPECT_TRUE(exists(path));
  {
    InstanceLock third;
    // Move assignment transfers the hold; the file is removed when third leaves the block.
    third = std::move(second);
    EXPECT_TRUE(third.held());
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

TEST_F(SingleInstanceSocket, instance_lock_leaves_a_file_that_is_not_a_socket) {
  std::ofstream(path) << "someone else's";
  // A temporary lock released at once: a non-socket file at the path is never removed.
  InstanceLock(path).release();
  EXPECT_TRUE(exists(path));
}

// ---------------------------------------------------------------------------------------------
// Another user at the path. Making files and processes of another user needs root; the pure
// trust decision above covers the rest everywhere.

constexpr uid_t kOtherUser = 65534;

class SingleInstanceForeignUser : public SingleInstanceSocket {
 protected:
  void SetUp() override {
    // Creating files or processes as another user needs root, so other runs skip. The folder is
    // opened to everyone so the other user can bind and connect inside it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  }

  // Only raw system calls after fork: other threads of the test process may hold locks.
  static void become_other_user() {
    // The group is dropped before the user, since after giving up root the group could no longer
    // change. Raw syscalls avoid library wrappers that coordinate with the parent's other threads;
    // exit code 90 marks a failure.
    if (::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(90);
    }
  }

  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds at most, so a child that never writes fails the test instead of hanging it.
    return ::poll(&p, 1, 10000) == 1;
  }
};

TEST_F(SingleInstanceForeignUser, socket_file_of_another_user_is_neither_connected_to_nor_removed) {
  ASSERT_TRUE(make_stale_socket(path));
  // A stale socket file that now belongs to the other user: the launch runs alone, and neither the
  // check nor the lock may remove it.
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(check_single_instance(path, message("/", {"x"})), StartupDecision::OwnInstance);
  EXPECT_TRUE(exists(path));
  InstanceLock(path).release();
  EXPECT_TRUE(exists(path));
}

TEST_F(SingleInstanceForeignUser, listener_of_another_user_receives_nothing) {
  // ready tells the parent the child has bound; result carries the number of bytes the child read.
  int ready[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    become_other_user();
    // The child, as the other user, binds at our path, listens and reports readiness; exit codes
    // 91 to 94 name which step failed.
    const int listening = bind_raw(path, 4);
    if (listening < 0) ::_exit(91);
    if (::write(ready[1], "r", 1) != 1) ::_exit(92);
    // Accepts one connection and reads until end of input, summing the bytes received.
    const int peer = ::accept(listening, nullptr, nullptr);
    if (peer < 0) ::_exit(93);
    long total = 0;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(peer, buffer, sizeof buffer)) > 0) total += n;
    if (::write(result[1], &total, sizeof total) != sizeof total) ::_exit(94);
    ::_exit(0);
  }
  ASSERT_TRUE(wait_readable(ready[0]));
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // Hand the file to us so that only the peer credentials can tell the listener apart.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);

  // The file now belongs to us, so only the listener's peer credentials reveal the other user; the
  // launch must run alone and send nothing.
  EXPECT_EQ(check_single_instance(path, message("/", {"secret"})), StartupDecision::OwnInstance);

  ASSERT_TRUE(wait_readable(result[0]));
  long received = -1;
  ASSERT_EQ(::read(result[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  // Zero bytes means the launch connected and hung up without writing the message.
  EXPECT_EQ(received, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], result[0], result[1]}) ::close(fd);
}

TEST_F(SingleInstanceForeignUser, connection_from_another_user_is_dropped_without_a_call) {
  IoThreads threads(1);
  Received received;
  auto listener = SingleInstanceListener::start(threads.io, path, received.callback());
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // The listener's file is 0600; opening it lets the other user's connect succeed, so the drop is
  // decided by the listener, not by file permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the other user reach the listener at all

  const std::string intruder = message("/", {"intruder"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    become_other_user();
    const int fd = connect_raw(path);
    if (fd < 0) ::_exit(91);
    // The listener may already have hung up on us, so the send's result is no test of anything.
    [[maybe_unused]] const ssize_t sent = ::send(fd, intruder.data(), intruder.size(), MSG_NOSIGNAL);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 proves the child reached the listener at all.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not connect: " << status;

  // The owner's launch after the intruder is still served, and only it reaches the callback.
  EXPECT_EQ(check_single_instance(path, message("/", {"owner"})), StartupDecision::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.items(), (std::vector<Handover>{{{"owner"}, "/"}}));
}

}  // namespace
}  // namespace tavrin
