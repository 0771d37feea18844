#pragma once
// Small gzip-compressed tar archives written in memory with libarchive, for tests of unpacking.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::testing {

// One entry of a test archive: a file with content, a folder, a link, or another kind.
struct Entry {
  std::string path;
  std::string content;  // file content, or the target of a link
  mode_t type = AE_IFREG;
  bool hardlink = false;
  mode_t perm = 0;  // 0: 0755 for folders, 0644 for the rest
};

inline std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm ? e.perm : e.type == AE_IFDIR ? 0755 : 0644);
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace tavrin::testing
