#include "updater/bundle.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavrin {

Result<std::string> bundle_path_for_executable(std::string_view executable) {
  constexpr const char* kFailure = "Failed to determine updater package extract path.";
  const std::filesystem::path exe = std::filesystem::path(executable).lexically_normal();
  if (!exe.is_absolute() || !exe.has_filename()) return fail(kFailure);
  std::filesystem::path folder = exe.parent_path();
  if (folder.filename() == kBundleBinDir) folder = folder.parent_path();
  if (folder.empty() || folder == folder.root_path()) return fail(kFailure);
  return folder.string();
}

Result<std::string> running_executable_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot read the path of the running executable: " + error.message());
  return path.string();
}

}  // namespace tavrin
