/*
 * Checks that start_detached runs an executable in a new session with its argument list intact and
 * fails for a missing file, and that current_launch describes the running test binary. The first
 * test writes a shell script that records what it receives, starts it, then polls for the script's
 * output file.
 */
#include "platform/relaunch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(Relaunch, starts_the_program_in_a_session_of_its_own_with_the_arguments_as_given) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array ending
  // in exactly six X.
  char name[] = "/tmp/tavrin-relaunch-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path dir = name;
  const fs::path program = dir / "program";
  const fs::path out = dir / "out";
  // Writes each argument on a line, then its process id and session id.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << out << ".part\n"
                         << "read -r pid _ _ _ _ sid _ < /proc/$$/stat\necho \"$pid $sid\" >> " << out << ".part\n"
                         << "mv " << out << ".part " << out << "\n";
  // The script writes to a .part file and renames it only when it is complete, so the poll below
  // never reads a half-written result. The script must be executable before it is started.
  fs::permissions(program, fs::perms(0755));

  // The arguments include a space, a URL-like string and an empty string, which a shell-style join
  // would split, change or drop. The script echoes each one on its own line.
  const Launch launch{program.string(), {"--flag", "two words", "tavrin://auth?code=x", ""}};
  ASSERT_TRUE(start_detached(launch));
  // Polls up to 500 times at 10 ms, about five seconds, because the detached program gives no
  // handle to wait on.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four argument lines plus the id line. The empty argument still produces an empty line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), launch.args);
  std::istringstream ids(lines[4]);
  pid_t pid = 0, sid = 0;
  ids >> pid >> sid;
  // A session leader's session id equals its process id. A session different from this test's
  // shows that the program was detached.
  EXPECT_EQ(pid, sid) << "the program leads a new session";
  EXPECT_NE(sid, ::getsid(0));

  // An executable that does not exist makes start_detached return a false result.
  EXPECT_FALSE(start_detached({(dir / "absent").string(), {}}));
  fs::remove_all(dir);
}

TEST(Relaunch, this_process_is_described_by_its_executable) {
  auto launch = current_launch();
  ASSERT_TRUE(launch);
  // The test binary is expected to be named unit_tests, and the reported path must name a file
  // that exists.
  EXPECT_EQ(fs::path(launch->executable).filename(), "unit_tests");
  EXPECT_TRUE(fs::exists(launch->executable));
}

}  // namespace
}  // namespace tavrin::platform
