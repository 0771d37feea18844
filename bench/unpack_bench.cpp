// Unpacking an update package of about 100 MB, next to `tar -xzf` of the same archive in the same
// run (the floor). Target: BM_UnpackBundle within 1.25x of BM_TarXzfFloor.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "updater/install.h"

namespace {

namespace fs = std::filesystem;

// A bundle shaped like a real one: a few large binaries, many small data files; contents half
// random and half repetitive, so the archive compresses about as a program does.
struct Fixture {
  // Temporary directory made by mkdtemp; it holds both the archive and the extraction target, and
  // the destructor removes it whole.
  fs::path dir;
  fs::path archive;
  // The archive read back into memory, which is what unpack_bundle is given, while tar reads the
  // same archive from disk.
  std::vector<std::uint8_t> bytes;

  Fixture() {
    // mkdtemp rewrites the X's in place, so the name must be a writable array; if it fails no
    // benchmark can run, hence the abort.
    char name[] = "/tmp/tavrin-unpack-bench-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    dir = name;
    archive = dir / "bundle.tar.gz";
    ::archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, archive.c_str());
    std::mt19937_64 random(42);
    auto add = [&](const std::string& path, std::size_t size) {
      std::string content(size, '\0');
      // Data alternates per 4096-byte block: even blocks cycle through 23 letters from 'a', odd
      // blocks take the bytes of a random 64-bit word. For example, i = 0 gives "abcdefgh" and i =
      // 4096 gives random bytes. Because i steps by 8 and 4096 is a multiple of 8, a word never
      // straddles two blocks, and the fixed seed makes the archive the same on every run.
      for (std::size_t i = 0; i < size; i += 8) {
        const auto word = random();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
          content[i + j] = (i / 4096) % 2 ? char(word >> (8 * j)) : char('a' + (i + j) % 23);
      }
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, path.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, static_cast<la_int64_t>(size));
      archive_write_header(a, entry);
      archive_write_data(a, content.data(), content.size());
      archive_entry_free(entry);
    };
    add("tavrin/.tavrin-bundle", 32);
    // 4 × 40 MiB plus 800 × 24 KiB comes to about 187 MB before compression.
    for (int i = 0; i < 4; ++i) add("tavrin/bin/program-" + std::to_string(i), 40u << 20);
    // i % 20 spreads the 800 files over 20 directories, 40 files in each.
    for (int i = 0; i < 800; ++i) add("tavrin/share/data/" + std::to_string(i % 20) + "/file-" + std::to_string(i), 24u << 10);
    archive_write_close(a);
    archive_write_free(a);
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~Fixture() { fs::remove_all(dir); }

  // Each iteration gets an empty out/ directory. Callers run this while timing is paused, so
  // wiping the previous extraction is not counted.
  fs::path fresh_target() {
    const fs::path target = dir / "out";
    fs::remove_all(target);
    fs::create_directories(target);
    return target;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UnpackBundle(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto target = f.fresh_target();
    state.ResumeTiming();
    if (!tavrin::unpack_bundle(f.bytes, target.string())) state.SkipWithError("unpack failed");
  }
  state.counters["archive_MB"] = double(f.bytes.size()) / 1e6;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.bytes.size()));
}
// Real time is used because tar's work runs in a child process; three seconds minimum gives
// several runs of a slow, noisy disk-bound step.
BENCHMARK(BM_UnpackBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TarXzfFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto target = f.fresh_target();
    // Paths are single-quoted for the shell. The mkdtemp name has no quotes in it.
    const std::string command = "tar -xzf '" + f.archive.string() + "' -C '" + target.string() + "'";
    state.ResumeTiming();
    // std::system starts a shell and then tar, and that process start-up is part of the timed
    // floor.
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.counters["archive_MB"] = double(f.bytes.size()) / 1e6;
  // Both benchmarks count compressed archive bytes, so their throughputs compare directly.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f.bytes.size()));
}
BENCHMARK(BM_TarXzfFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
