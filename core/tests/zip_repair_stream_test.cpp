// The ZIP repair streams: a highly compressed entry (small on disk, hundreds
// of MiB when decoded) goes through in bounded memory, and an entry that
// fails part-way leaves nothing of itself in the new archive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "test_support.hpp"
#include "pz/tools.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A Zstandard frame of `size` zero bytes made of RLE blocks: 4 bytes per
// 128 KiB.
std::string zstd_zeros(std::uint64_t size) {
  std::string f("\x28\xB5\x2F\xFD", 4);
  f += '\0';                      // no content size, no checksum, not single-segment
  f += static_cast<char>(10 << 3);  // window 1 MiB
  constexpr std::uint64_t kBlock = 128 * 1024;
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t n = std::min(left, kBlock);
    left -= n;
    const std::uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | static_cast<std::uint32_t>(n << 3);
    f += static_cast<char>(header);
    f += static_cast<char>(header >> 8);
    f += static_cast<char>(header >> 16);
    f += '\0';
  }
  return f;
}

std::uint32_t crc_of_zeros(std::uint64_t size) {
  const std::vector<std::uint8_t> zeros(1 << 20);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, zeros.data(), n);
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// A local header and its data (method 93, Zstandard), no central directory.
std::string local_entry(const std::string& name, const std::string& packed, std::uint32_t size, std::uint32_t crc) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 63);
  put16(h, 0);
  put16(h, 93);
  put16(h, 0);
  put16(h, 0x21);
  put32(h, crc);
  put32(h, static_cast<std::uint32_t>(packed.size()));
  put32(h, size);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  return h + name + packed;
}

std::string stored_entry(const std::string& name, const std::string& data) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 10);
  put16(h, 0);
  put16(h, 0);
  put16(h, 0);
  put16(h, 0x21);
  put32(h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  put32(h, static_cast<std::uint32_t>(data.size()));
  put32(h, static_cast<std::uint32_t>(data.size()));
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  return h + name + data;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST(ZipRepairStream, HighlyCompressedEntryStreamsInBoundedMemory) {
  TempDir dir;
  constexpr std::uint64_t kBomb = 256u << 20;
  const fs::path zip = dir / "bomb.zip";
  test::write_file(zip, local_entry("bomb.bin", zstd_zeros(kBomb), kBomb, crc_of_zeros(kBomb)) +
                            stored_entry("after.txt", "after"));
  ASSERT_LT(fs::file_size(zip), 16u * 1024);

  // In a child process, so that its peak memory is its own.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status_kib("VmRSS");
    auto report = tools::repair_zip(zip, std::nullopt, Job::create());
    long result[2] = {report && report->recovered == 2 && report->lost.empty() ? 1L : 0L,
                      status_kib("VmHWM") - before};
    (void)!write(pipe_fds[1], result, sizeof result);
    _exit(0);
  }
  close(pipe_fds[1]);
  long result[2] = {0, 0};
  const auto got = read(pipe_fds[0], result, sizeof result);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
  EXPECT_EQ(result[0], 1) << "both entries recovered";
  // The bomb decodes to 256 MiB; the repair holds a fixed part of it (the
  // writer gathers up to 32 MiB for one-call Deflate; more under ASan).
  EXPECT_LT(result[1], 128 * 1024) << "peak growth in KiB";

  const fs::path out = dir / "bomb (repaired).zip";
  ASSERT_EQ(test::run("7zz t " + test::sh_quote(out.string()) + " > /dev/null"), 0);
  EXPECT_EQ(test::run_output("7zz l -slt " + test::sh_quote(out.string()) + " | grep -E '^(Path|Size) = ' | tail -n 4"),
            "Path = bomb.bin\nSize = " + std::to_string(kBomb) + "\nPath = after.txt\nSize = 5\n");
}

TEST(ZipRepairStream, EntryFailingPartWayLeavesNothingOfItself) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  constexpr std::uint64_t kBig = 48u << 20;  // past the writer's one-call limit, so its data reaches the file
  const std::string bad_crc = local_entry("bad.bin", zstd_zeros(kBig), kBig, crc_of_zeros(kBig) ^ 1);
  const std::string short_data = local_entry("short.bin", zstd_zeros(kBig), kBig + 1, crc_of_zeros(kBig));
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> lost;
    std::uint64_t recovered;
    std::string names;
  } cases[] = {
      {"bad entry last", stored_entry("a.txt", "alpha") + bad_crc, {"bad.bin: Invalid checksum"}, 1, "a.txt\n"},
      {"bad entry between",
       stored_entry("a.txt", "alpha") + bad_crc + short_data + stored_entry("c.txt", "charlie"),
       {"bad.bin: Invalid checksum", "short.bin: File is smaller than its declared uncompressed size"},
       2,
       "a.txt\nc.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path zip = dir / "damaged.zip";
    const fs::path out = dir / "damaged (repaired).zip";
    fs::remove(out);
    test::write_file(zip, c.archive);
    auto report = tools::repair_zip(zip, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->lost, c.lost);
    EXPECT_EQ(report->recovered, c.recovered);
    ASSERT_EQ(test::run("7zz t " + test::sh_quote(out.string()) + " > /dev/null"), 0);
    EXPECT_EQ(test::run_output("7zz l -slt " + test::sh_quote(out.string()) +
                               " | sed -n 's/^Path = //p' | tail -n +2"),
              c.names);
    // The dropped entries' compressed data is gone too, not left behind the
    // central directory.
    EXPECT_LT(fs::file_size(out), 4096u);
  }
}

}  // namespace
}  // namespace pz
