/*
 * Runs the minisign command-line tool in a private temporary folder to make password-less key
 * pairs and signatures, returning the files' text. Every key and data file is named from one
 * counter, so calls on the same object do not overwrite each other's files. The folder and
 * everything in it is removed when the object is destroyed. A tool that cannot start, is killed or
 * exits non-zero makes the call throw.
 */
#pragma once
// Keys and signatures made by the real `minisign` tool during the test run, so that the
// program's verification is checked against an independent implementation.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::testing {

class MinisignTool {
 public:
  MinisignTool() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-minisign-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern must be a mutable buffer and
    // afterwards holds the created folder's name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~MinisignTool() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  struct Key {
    std::string public_path;
    std::string secret_path;
    std::string public_file;  // the public-key file's text
  };

  // A new key pair without a password (-W).
  Key make_key() {
    // E.g. the first key is key1.pub and key1.sec, and a sign call after it writes data2 and
    // data2.minisig.
    const std::string base = (dir_ / ("key" + std::to_string(++counter_))).string();
    Key key{base + ".pub", base + ".sec", {}};
    run({"minisign", "-G", "-W", "-p", key.public_path, "-s", key.secret_path});
    key.public_file = read(key.public_path);
    return key;
  }

  // The signature file's text for `data`, prehashed unless `legacy`.
  std::string sign(const Key& key, const std::string& data, const std::string& trusted_comment, bool legacy = false) {
    const std::string file = (dir_ / ("data" + std::to_string(++counter_))).string();
    write(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_path, "-m", file, "-x", file + ".minisig",
                                     "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read(file + ".minisig");
  }

  const std::filesystem::path& dir() const { return dir_; }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

 private:
  static void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and input go to /dev/null, so the tool adds nothing to test output and reads
    // end-of-file instead of the terminal; standard error is left as it is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start minisign (is it installed?)");
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also counts as failure, since WIFEXITED is then false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign " + args[1] + " failed");
  }

  std::filesystem::path dir_;
  int counter_ = 0;
};

}  // namespace tavrin::testing
