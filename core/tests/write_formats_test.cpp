// The tar family and the single-file formats, read back by the peer tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>

#include "codec/encoders.hpp"
#include "read.hpp"
#include "tar/tar_write_path.hpp"
#include "tar/tar_writer.hpp"
#include "test_support.hpp"
#include "write.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::run;
using test::sh_quote;
using test::write_file;

// The name is 117 bytes, longer than the 100-byte header name field, so writing it needs a
// long-name record. Its two folder parts also show up in listings as folder entries of their own.
const std::string kLongName = "a-name-that-is-long-enough/to-need-the-long-name-record-because-the-header-field/"
                              "holds-only-one-hundred-bytes.txt";

// A tree with the cases that shape a tar: nested and empty folders, an empty
// file, a name over 100 bytes, non-ASCII names, data that is not a whole
// number of blocks, one file of exactly one block.
void make_tree(const fs::path& root) {
  // 3000 bytes is five whole 512-byte blocks plus 440 bytes, so the last data block must be
  // padded.
  write_file(root / "tree/readme.txt", std::string(3000, 'r'));
  write_file(root / "tree/empty.bin", "");
  // Exactly one block, so no padding follows the data.
  write_file(root / "tree/block.bin", std::string(512, 'b'));
  // 200000 is 390 blocks plus 320 bytes.
  write_file(root / "tree/sub/random.bin", test::pseudo_random(200000, 3));
  write_file(root / "tree/sub/Ünïcødé.txt", "text");
  write_file(root / "tree" / kLongName, "long");
  fs::create_directories(root / "tree/empty-folder");
}

// Runs write::compress with a fresh Job, at level 5 and two threads unless the caller sets them.
CoreResult<fs::path> compress(const std::vector<fs::path>& in, const fs::path& out, ArchiveFormat f, std::uint32_t level = 5,
                    std::uint32_t threads = 2) {
  CompressOptions o;
  o.format = f;
  o.level = level;
  o.threads = threads;
  return write::compress(in, out, o, Job::create());
}

// Each tar-family format is written from the same tree, extracted by the system tar into x-<format
// name>, and compared with diff -r.
TEST(WriteFormats, TarFamilyReadBackByGnuTar) {
  PZ_REQUIRE_TOOL("tar");
  TempDir t;
  make_tree(t.path());
  const struct {
    ArchiveFormat format;
    const char* tool;
  } cases[] = {{ArchiveFormat::Tar, "tar"}, {ArchiveFormat::TarGz, "gzip"}, {ArchiveFormat::TarXz, "xz"},
               {ArchiveFormat::TarZst, "zstd"}, {ArchiveFormat::TarBz2, "bzip2"}};
  for (const auto& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    const std::string name(format_name(c.format));
    const fs::path archive = t / ("out." + std::string(format_extension(c.format)));
    auto ok = compress({t / "tree"}, archive, c.format);
    ASSERT_TRUE(ok) << name << ": " << ok.error().display();
    fs::create_directories(t / ("x-" + name));
    // The -C path is relative, and it resolves against t because run is given t as its working
    // folder.
    ASSERT_EQ(run("tar -xf " + sh_quote(archive.string()) + " -C " + sh_quote("x-" + name), t.path()), 0) << name;
    EXPECT_EQ(run("diff -r tree " + sh_quote("x-" + name + "/tree"), t.path()), 0) << name;
    EXPECT_TRUE(fs::is_directory(t / ("x-" + name) / "tree/empty-folder")) << name;
  }
  // GNU tar sees the folders as folders and the entries in walk order.
  const std::string listing = test::run_output("tar -tf out.tar", t.path());
  // The substring ends just past the second newline, so it holds the first two listed entries. The
  // folder tree/ comes first, then the first folder part of kLongName.
  EXPECT_EQ(listing.substr(0, listing.find('\n', listing.find('\n') + 1) + 1), "tree/\ntree/a-name-that-is-long-enough/\n");
  EXPECT_NE(listing.find("tree/" + kLongName + "\n"), std::string::npos);
}

TEST(WriteFormats, TarFamilyReadBackByOurReader) {
  TempDir t;
  make_tree(t.path());
  write_file(t / "loose.txt", "loose");
  for (auto f : {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::TarXz, ArchiveFormat::TarZst,
                 ArchiveFormat::TarBz2}) {
    const std::string name(format_name(f));
    const fs::path archive = t / ("ours." + std::string(format_extension(f)));
    // The inputs are a folder and a loose file, so entries of both kinds appear at the archive's
    // top level.
    ASSERT_TRUE(compress({t / "tree", t / "loose.txt"}, archive, f));

    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing) << name << ": " << listing.error().display();
    // read::list must recognise the compression and report the same format that was written.
    EXPECT_EQ(listing->format, f);
    std::vector<std::string> listed;
    // A trailing "/" marks folders, so one list compares both names and kinds.
    for (const auto& e : listing->entries) listed.push_back(e.path + (e.is_dir ? "/" : ""));
    // Entries under tree are in byte order of their names, each folder before its contents. The
    // loose file comes last because it was the second input.
    const std::vector<std::string> expected = {
        "tree/", "tree/a-name-that-is-long-enough/", "tree/a-name-that-is-long-enough/to-need-the-long-name-record-because-the-header-field/",
        "tree/" + kLongName, "tree/block.bin", "tree/empty-folder/", "tree/empty.bin", "tree/readme.txt",
        "tree/sub/", "tree/sub/random.bin", "tree/sub/Ünïcødé.txt", "loose.txt"};
    EXPECT_EQ(listed, expected) << name;

    const fs::path dest = t / ("x-" + name);
    auto failed = read::extract(archive, dest, ExtractOptions{}, Job::create());
    ASSERT_TRUE(failed) << name << ": " << failed.error().display();
    // read::extract returns the entries it failed on; an empty list means every entry was written.
    EXPECT_TRUE(failed->empty());
    EXPECT_EQ(run("diff -r tree " + sh_quote(dest.string() + "/tree"), t.path()), 0) << name;
    EXPECT_EQ(test::read_file(dest / "loose.txt"), "loose");
  }
}

TEST(WriteFormats, SingleFileStreamsReadBackByOurReader) {
  TempDir t;
  // Half pseudo-random and half one repeated byte, so each encoder meets both incompressible and
  // highly compressible data.
  const std::string content = test::pseudo_random(70000, 4) + std::string(70000, 'q');
  write_file(t / "notes.txt", content);
  for (auto f : {ArchiveFormat::Gz, ArchiveFormat::Xz, ArchiveFormat::Zst, ArchiveFormat::Bz2}) {
    const fs::path archive = t / ("notes.txt." + std::string(format_extension(f)));
    ASSERT_TRUE(compress({t / "notes.txt"}, archive, f));
    const fs::path dest = t / ("x-" + std::string(format_name(f)));
    auto failed = read::extract(archive, dest, ExtractOptions{}, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    // The check uses == rather than EXPECT_EQ, so a mismatch does not print both 140000-byte
    // strings.
    EXPECT_TRUE(test::read_file(dest / "notes.txt") == content) << format_name(f);
  }
}

TEST(WriteFormats, SingleFileStreamsHoldJustTheBytes) {
  TempDir t;
  const std::string content = test::pseudo_random(100000, 9) + std::string(100000, 'z');
  write_file(t / "data.bin", content);
  const struct {
    ArchiveFormat format;
    const char* tool;
  } cases[] = {{ArchiveFormat::Gz, "gzip"}, {ArchiveFormat::Xz, "xz"}, {ArchiveFormat::Zst, "zstd"},
               {ArchiveFormat::Bz2, "bzip2"}};
  for (const auto& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    // Level 0 and a high level are both tried; each must still give a stream the stock tool
    // decodes.
    for (std::uint32_t level : {0u, 7u}) {
      const fs::path out = t / ("out-" + std::to_string(level) + "." + std::string(format_extension(c.format)));
      auto ok = compress({t / "data.bin"}, out, c.format, level);
      ASSERT_TRUE(ok) << ok.error().display();
      ASSERT_EQ(run(std::string(c.tool) + " -dc " + sh_quote(out.string()) + " > back", t.path()), 0);
      EXPECT_TRUE(test::read_file(t / "back") == content) << format_name(c.format) << " level " << level;
      // The compressed file must not hold the input's name, so the stream carries only the file's
      // bytes.
      EXPECT_EQ(test::read_file(out).find("data.bin"), std::string::npos);
    }
  }
  // An empty input must still give an xz stream that decodes to nothing.
  write_file(t / "empty", "");
  ASSERT_TRUE(compress({t / "empty"}, t / "empty.xz", ArchiveFormat::Xz));
  ASSERT_EQ(run("xz -dc empty.xz > back", t.path()), 0);
  EXPECT_EQ(test::read_file(t / "back"), "");
}

TEST(WriteFormats, GzipHeaderBytes) {
  TempDir t;
  write_file(t / "f", "hello hello hello");
  // The pairs are level and the expected extra-flags byte (header byte 8). Levels 9 and 12 expect
  // 2, levels 0 and 1 expect 4, and level 5 expects 0.
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {{9, 2}, {1, 4}, {0, 4}, {5, 0}, {12, 2}};
  for (auto [level, xfl] : cases) {
    const fs::path out = t / ("f" + std::to_string(level) + ".gz");
    ASSERT_TRUE(compress({t / "f"}, out, ArchiveFormat::Gz, level));
    const std::string gz = test::read_file(out);
    // The expected header has a zero modification time, the extra-flags byte under test, and 0xff
    // as the OS byte.
    const std::string header = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + static_cast<char>(xfl) + '\xff';
    EXPECT_EQ(gz.substr(0, 10), header) << "level " << level;
  }
  ASSERT_TRUE(compress({t / "f"}, t / "f.tar.gz", ArchiveFormat::TarGz, 9));
  // The gzip layer of a .tar.gz follows the same level rule: level 9 gives 2.
  EXPECT_EQ(test::read_file(t / "f.tar.gz")[8], '\x02');
}

TEST(WriteFormats, XzUsesCrc64) {
  PZ_REQUIRE_TOOL("xz");
  TempDir t;
  write_file(t / "f", "some text");
  // The level is 3 and there are 4 threads; xz --robot --list reports the check type the stream
  // uses.
  ASSERT_TRUE(compress({t / "f"}, t / "f.xz", ArchiveFormat::Xz, 3, 4));
  EXPECT_NE(test::run_output("xz --robot --list f.xz", t.path()).find("CRC64"), std::string::npos);
}

TEST(WriteFormats, TarLayout) {
  TempDir t;
  write_file(t / "in/empty.txt", "");
  fs::create_directories(t / "in/folder");
  // Both access and modification time are set to 1000000000 seconds, which is 7346545000 in octal
  // and appears in the header's mtime field.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "in/empty.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::chmod((t / "in/empty.txt").c_str(), 0640), 0);
  // "tar" ignores the level.
  ASSERT_TRUE(compress({t / "in"}, t / "a.tar", ArchiveFormat::Tar, 1));
  ASSERT_TRUE(compress({t / "in"}, t / "b.tar", ArchiveFormat::Tar, 9));
  const std::string tar = test::read_file(t / "a.tar");
  EXPECT_EQ(tar, test::read_file(t / "b.tar"));
  // in/, in/empty.txt (no data block), in/folder/, two end blocks.
  ASSERT_EQ(tar.size(), 5u * 512);
  const auto header = [&](std::size_t block) { return std::string_view(tar).substr(block * 512, 512); };
  EXPECT_EQ(header(0).substr(0, 4), std::string_view("in/\0", 4));
  // Byte 156 is the type flag: '5' for a folder, '0' for a regular file.
  EXPECT_EQ(header(0)[156], '5');
  // The GNU magic is "ustar" followed by two spaces and a NUL, rather than the POSIX "ustar\0"
  // with version "00".
  EXPECT_EQ(header(0).substr(257, 8), std::string_view("ustar  \0", 8));
  EXPECT_EQ(header(1).substr(0, 13), std::string_view("in/empty.txt\0", 13));
  EXPECT_EQ(header(1).substr(124, 12), std::string_view("00000000000\0", 12));
  EXPECT_EQ(header(1)[156], '0');
  EXPECT_EQ(header(1).substr(136, 12), std::string_view("07346545000\0", 12));  // the file's own time
  // The mode holds the regular-file type bits (0100000) along with the 0640 set by chmod.
  EXPECT_EQ(header(1).substr(100, 8), std::string_view("0100640\0", 8));       // the mode as reported
  char uid[8];
  // The uid field holds the current user's id as seven octal digits.
  std::snprintf(uid, sizeof uid, "%07o", static_cast<unsigned>(::getuid()));
  EXPECT_EQ(header(1).substr(108, 7), std::string_view(uid, 7));
  EXPECT_EQ(header(2).substr(0, 11), std::string_view("in/folder/\0", 11));
  EXPECT_EQ(header(2).substr(124, 12), std::string_view("00000000000\0", 12));
  // After the three headers, the rest of the archive is exactly the two end blocks.
  EXPECT_EQ(tar.substr(3 * 512), std::string(1024, '\0'));
}

TEST(WriteFormats, LongNameRecordAndBigNumbers) {
  std::vector<std::uint8_t> out;
  io::VecWriter sink(out);
  tar::TarWriter writer(sink);
  tar::GnuHeader h;
  // 2^40 is beyond the seven octal digits of the 8-byte field (at most 2097151), so the writer
  // stores it in base-256, flagged by 0x80 in the first byte.
  h.set_uid(std::uint64_t{1} << 40);  // too large for octal: base-256
  // 99 + 3 = 102 bytes. With the trailing "/" added for a folder, the name is 103 bytes, too long
  // for the header.
  const std::string name = std::string(99, 'n') + "/xy";
  ASSERT_TRUE(writer.append_folder(h, name));
  // Names with a ".." part are refused before anything is written, so the output stays three
  // blocks.
  const auto climbing = writer.append_folder(h, "../password");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().text, "paths in archives must not have \"..\" components");
  EXPECT_EQ(climbing.error().subject, "../password");
  std::string bytes(out.begin(), out.end());
  ASSERT_EQ(bytes.size(), 3u * 512);
  EXPECT_EQ(bytes.substr(0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(bytes[156], 'L');
  // The long-name record's size is 104 (octal 150): 102 name bytes, the "/" and a NUL.
  EXPECT_EQ(bytes.substr(124, 12), std::string("00000000150\0", 12));  // 104 = name, "/" and NUL
  EXPECT_EQ(bytes.substr(512, 104), name + "/" + '\0');
  // The real header keeps the name cut to its first 100 bytes.
  EXPECT_EQ(bytes.substr(1024, 100), std::string(99, 'n') + "/");
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[1024 + 108]), 0x80);
}

TEST(WriteFormats, NoItemsGiveOnlyTheEndBlocks) {
  TempDir t;
  for (auto f : {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::TarXz, ArchiveFormat::TarZst,
                 ArchiveFormat::TarBz2}) {
    CompressOptions o;
    o.format = f;
    const fs::path out = t / ("none." + std::string(format_extension(f)));
    // An empty item list must still yield a valid compressed stream.
    ASSERT_TRUE(write::write_archive(test::empty_file(out), o, {}, Job::create()));
    std::string cmd = f == ArchiveFormat::Tar      ? "cat"
                      : f == ArchiveFormat::TarGz  ? "gzip -dc"
                      : f == ArchiveFormat::TarXz  ? "xz -dc"
                      : f == ArchiveFormat::TarZst ? "zstd -dc"
                                                   : "bzip2 -dc";
    // Each output is decompressed by its stock tool; all that must remain is the two 512-byte end
    // blocks.
    EXPECT_EQ(test::run_output(cmd + " " + sh_quote(out.string())), std::string(1024, '\0')) << format_name(f);
  }
}

TEST(WriteFormats, EncoderForOtherFormatsIsUnsupported) {
  std::vector<std::uint8_t> out;
  for (auto f : {ArchiveFormat::Zip, ArchiveFormat::SevenZ, ArchiveFormat::Rar}) {
    // Zip, 7z and Rar have no stream encoder, so the call fails with CoreError::unsupported.
    auto e = tar::open_stream_encoder(std::make_unique<io::VecWriter>(out), f, 5, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), CoreError::unsupported());
  }
  // Writing, flushing in the middle and finishing still gives one valid stream.
  for (auto f : {ArchiveFormat::Gz, ArchiveFormat::Xz, ArchiveFormat::Zst, ArchiveFormat::Bz2}) {
    out.clear();
    auto e = tar::open_stream_encoder(std::make_unique<io::VecWriter>(out), f, 3, 2);
    ASSERT_TRUE(e);
    ASSERT_TRUE(io::write_all(**e, "first half, "));
    // A flush between the two writes must not end the stream or leave it unreadable after finish.
    ASSERT_TRUE((*e)->flush());
    ASSERT_TRUE(io::write_all(**e, "second half"));
    ASSERT_TRUE((*e)->finish());
    TempDir t;
    test::write_bytes(t / "s", out);
    const std::string tool = f == ArchiveFormat::Gz ? "gzip" : f == ArchiveFormat::Xz ? "xz" : f == ArchiveFormat::Zst ? "zstd" : "bzip2";
    // The stock tool reads the bytes from stdin, and its output must be the two pieces joined in
    // order.
    EXPECT_EQ(test::run_output(tool + " -dc < s", t.path()), "first half, second half") << tool;
  }
}

}  // namespace
}  // namespace pz
