// The 7z path of extraction at its edges: passwords, failures under
// keep_going, selections in solid blocks, damage and cancellation.
#include <gtest/gtest.h>

#include "read.hpp"
#include "read/destination.hpp"
#include "sevenz/sevenz_format.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs 7zz in `dir` to add `src` to the archive `name`, which is shell-quoted while `src` and
// `options` are passed as written. A failing 7zz is only an EXPECT, so the caller goes on and gets
// the path anyway.
fs::path make_7z(const TempDir& dir, const std::string& src, const std::string& options, const std::string& name) {
  EXPECT_EQ(test::run("7zz a -t7z -bd -bso0 " + test::sh_quote(name) + " " + src + " " + options, dir.path()), 0);
  return dir / name;
}

// The first entry whose data comes first when the archive is decoded.
std::string first_with_data(const fs::path& archive, const std::optional<std::string>& password) {
  // Relies on the listing giving entries in the order their data is decoded, and returns the first
  // entry that is not a directory and has a non-zero size. Directories and empty files are passed
  // over because they hold no data to decode. If there is no such entry, the result is an empty
  // string.
  auto listing = read::list(archive, password);
  EXPECT_TRUE(listing);
  for (const auto& e : listing->entries)
    if (!e.is_dir && e.size > 0) return e.path;
  return {};
}

// Reads the whole file, XORs one byte with 0x55 and writes it back. `offset` must be below the
// file's size, because `operator[]` is not bounds-checked.
void flip_byte(const fs::path& p, std::uint64_t offset) {
  std::string bytes = test::read_file(p);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x55);
  test::write_file(p, bytes);
}

// Covers three archive shapes: only the data encrypted (-mhe=off), the header encrypted too
// (-mhe=on), and one block per file (-ms=off). The empty password case expects need_password, the
// same as giving none.
TEST(SevenZExtract, PasswordsEndTheExtractionWhateverKeepGoingSays) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::make_source_tree(dir.path());
  const fs::path data_only = make_7z(dir, "src", "-psecret -mhe=off", "data.7z");
  const fs::path whole = make_7z(dir, "src", "-psecret -mhe=on", "whole.7z");
  const fs::path non_solid = make_7z(dir, "src", "-psecret -ms=off", "each.7z");
  struct Case {
    fs::path archive;
    std::optional<std::string> password;
    CoreError error;
  } cases[] = {
      {data_only, std::nullopt, CoreError::need_password()}, {data_only, "wrong", CoreError::wrong_password()},
      {whole, std::nullopt, CoreError::need_password()},     {whole, "wrong", CoreError::wrong_password()},
      {non_solid, "wrong", CoreError::wrong_password()},     {non_solid, "", CoreError::need_password()},
  };
  for (const auto& c : cases) {
    for (bool keep_going : {false, true}) {
      SCOPED_TRACE(c.archive.filename().string() + " with " + c.password.value_or("(none)") +
                   (keep_going ? ", keep going" : ""));
      const fs::path out = dir / "out";
      fs::remove_all(out);
      // ExtractOptions is filled by position: password, selection, overwrite policy, then
      // keep_going.
      auto r = read::extract(c.archive, out, ExtractOptions{c.password, std::nullopt, Overwrite::Replace, keep_going},
                             Job::create());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Nothing of the archive's data reached the disk.
      for (const auto& [path, content] : test::snapshot(out)) EXPECT_EQ(content, "<dir>") << path;
    }
  }
}

TEST(SevenZExtract, WriteFailureUnderKeepGoing) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  // Each file is 3000 copies of its own first letter, so the check below can tell which content
  // belongs where.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_file(dir / "src" / name, std::string(3000, name[0]));
  struct Case {
    const char* options;
    std::optional<std::string> password;
    bool recorded;  // else the extraction ends with WrongPassword
  } cases[] = {
      {"-ms=on", std::nullopt, true},
      {"-ms=off", std::nullopt, true},
      {"-ms=on -psecret", "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The options go into the archive name so that each case gets its own archive. For example
    // "-ms=on -psecret" gives "x-ms=on -psecret.7z", which make_7z quotes.
    const fs::path archive = make_7z(dir, "src", c.options, std::string("x") + c.options + ".7z");
    // The first file with data cannot be written: a folder with a file
    // inside stands at its place.
    const std::string blocked = first_with_data(archive, c.password);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    // A directory with a file in it now stands where the blocked entry goes, so writing that entry
    // fails but removing the directory does not make room for it.
    test::write_file(out / blocked / "inside", "x");
    auto r = read::extract(archive, out, ExtractOptions{c.password, std::nullopt, Overwrite::Replace, true},
                           Job::create());
    // In the encrypted solid case the same blocked write ends the whole extraction with
    // wrong_password instead of recording a failure.
    if (!c.recorded) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreError::wrong_password());
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, blocked);
    EXPECT_FALSE((*r)[0].message.empty());
    // A write failure must not be reported as archive damage.
    EXPECT_FALSE((*r)[0].message.starts_with("The archive is damaged")) << (*r)[0].message;
    // Every other file came out whole.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      if ("src/" + std::string(name) != blocked) {
        EXPECT_EQ(test::read_file(out / "src" / name), std::string(3000, name[0])) << name;
      }
    // Without keep_going the same failure ends the extraction.
    auto stopped = read::extract(archive, out, ExtractOptions{.password = c.password}, Job::create());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, CoreError::Kind::Other) << stopped.error().display();
  }
}

// An empty `only` list selects nothing, so nothing is written and the snapshot is empty. A nullopt
// selection means everything. The trailing slash in "src/emptydir/" still selects the directory.
TEST(SevenZExtract, SelectionsInsideASolidBlock) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::make_source_tree(dir.path());
  const fs::path archive = make_7z(dir, "src", "-ms=on", "x.7z");
  struct Case {
    std::vector<std::string> only;
    test::Tree want;  // below out/
  } cases[] = {
      {{"src/sub/deeper/c.txt"},
       {{"src", "<dir>"}, {"src/sub", "<dir>"}, {"src/sub/deeper", "<dir>"},
        {"src/sub/deeper/c.txt", test::read_file(dir / "src" / "sub" / "deeper" / "c.txt")}}},
      {{"src/emptydir/"}, {{"src", "<dir>"}, {"src/emptydir", "<dir>"}}},
      {{"src/empty.txt"}, {{"src", "<dir>"}, {"src/empty.txt", ""}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only.empty() ? "(nothing)" : c.only[0]);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    auto job = Job::create();
    auto r = read::extract(archive, out, ExtractOptions{std::nullopt, c.only}, job);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(test::snapshot(out), c.want);
    // The block is decoded up to the entry, none of it twice.
    EXPECT_LE(job->snapshot().done, fs::file_size(archive));
    EXPECT_LE(job->done(), job->total());
  }
}

// Text that LZMA2 packs, so that damage to its packed bytes is found.
std::string words(std::size_t size, std::uint32_t seed) {
  // Produces numbers from 0 to 96 taken from cycled pseudo-random bytes, with a newline after
  // every 13th number. The result can run a few bytes past `size`.
  const std::string random = test::pseudo_random(size / 4, seed);
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += std::to_string(static_cast<std::uint8_t>(random[i % random.size()]) % 97) + (i % 13 ? " " : "\n");
  return text;
}

// Extracting a few entries decodes only the blocks that hold them, each up
// to its last selected entry; what is written is what 7zz writes for the
// same selection.
TEST(SevenZExtract, SelectedEntriesDecodeOnlyWhatHoldsThem) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::make_source_tree(dir.path());
  const std::vector<std::vector<std::string>> selections{
      {"src/a.txt"}, {"src/sub/deeper/c.txt"}, {"src/tool.bin", "src/empty.txt"}, {"src/sub/b.bin", "src/emptydir"}};
  // The three solid settings: one block per file, one solid block, and solid blocks of two files
  // each.
  for (const char* options : {"-ms=off", "-ms=on", "-ms=2f"}) {
    const fs::path archive = make_7z(dir, "src", options, std::string("x") + options + ".7z");
    for (const auto& only : selections) {
      SCOPED_TRACE(std::string(options) + " " + only[0]);
      const fs::path out = dir / "out", peer = dir / "peer";
      fs::remove_all(out);
      fs::remove_all(peer);
      std::string names;
      for (const auto& n : only) names += " " + test::sh_quote(n);
      // 7zz extracts the same names into `peer`, and its result is the reference that `out` must
      // match.
      ASSERT_EQ(test::run("7zz x -bd -bso0 -o" + test::sh_quote(peer.string()) + " " +
                          test::sh_quote(archive.string()) + names),
                0);
      auto job = Job::create();
      auto r = read::extract(archive, out, ExtractOptions{std::nullopt, only}, job);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r->empty());
      EXPECT_EQ(test::snapshot(out), test::snapshot(peer));
      // The bound is strict: a selection never needs every byte of the archive.
      EXPECT_LT(job->snapshot().done, fs::file_size(archive));
      EXPECT_LE(job->done(), job->total());
    }
  }

  // Damage past the selected entries: in a block of its own, or later in
  // the same solid block. The selected entry still comes out whole, and
  // the damaged block is not read.
  test::write_file(dir / "two" / "a.txt", "the small one\n");
  // The file is 1 MiB of compressible words, so LZMA2 notices damage inside its packed bytes.
  test::write_file(dir / "two" / "z.txt", words(1 << 20, 7));
  for (const char* options : {"-ms=off", "-ms=on"}) {
    SCOPED_TRACE(options);
    const fs::path archive = make_7z(dir, "two", std::string(options) + " -mx=1", std::string("two") + options + ".7z");
    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing);
    ASSERT_GE(listing->entries.size(), 3u);
    // entries[0] is expected to be the "two" directory, so a.txt at index 1 means its data is
    // packed first.
    EXPECT_EQ(listing->entries[1].path, "two/a.txt") << "its data comes first";
    // Adding both entries' packed sizes covers both the solid and the non-solid shape. Packed data
    // starts after the 32-byte start header. For example, with packed_all = 400000 the flipped
    // byte sits at 300032.
    const std::uint64_t packed_all = listing->entries[1].packed + listing->entries[2].packed;
    // Three quarters into the packed data: z.txt's part in either shape.
    flip_byte(archive, 32 + packed_all * 3 / 4);
    // 7zz must itself find the damage; otherwise the test below proves nothing.
    ASSERT_NE(test::run("7zz t -bd -bso0 -bse0 " + test::sh_quote(archive.string())), 0) << "damaged";
    const fs::path out = dir / ("damaged" + std::string(options));
    auto job = Job::create();
    auto r = read::extract(archive, out, ExtractOptions{std::nullopt, std::vector<std::string>{"two/a.txt"}}, job);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(test::snapshot(out), (test::Tree{{"two", "<dir>"}, {"two/a.txt", "the small one\n"}}));
    // The count of bytes read must stay below the damaged offset, so the damaged part was never
    // read.
    EXPECT_LT(job->snapshot().done, 32 + packed_all * 3 / 4) << "the damaged bytes were not read";
    EXPECT_LE(job->done(), job->total());
  }
}

TEST(SevenZExtract, OverwritePolicies) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "src" / "a.txt", "new");
  const fs::path archive = make_7z(dir, "src", "", "x.7z");
  struct Case {
    Overwrite policy;
    test::Tree want;
  } cases[] = {
      {Overwrite::Replace, {{"src", "<dir>"}, {"src/a.txt", "new"}}},
      {Overwrite::Skip, {{"src", "<dir>"}, {"src/a.txt", "old"}}},
      {Overwrite::Rename, {{"src", "<dir>"}, {"src/a.txt", "old"}, {"src/a (2).txt", "new"}}},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / "out";
    fs::remove_all(out);
    // The destination already holds "old" at the archived name before each policy runs.
    test::write_file(out / "src" / "a.txt", "old");
    auto r = read::extract(archive, out, ExtractOptions{std::nullopt, std::nullopt, c.policy}, Job::create());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::snapshot(out), c.want);
  }
}

// Under Skip a file whose name is taken is not written, so no block is
// decoded for it: an encrypted block none of whose files will be written
// asks no password; a solid one is decoded up to the last file written.
TEST(SevenZExtract, SkipDecodesNoBlockForFilesAlreadyThere) {
  // Each case gets a fresh TempDir. The archive always has its data encrypted with "secret" and
  // its header plain (-mhe=off), so a case only needs a password if some block has to be decoded.
  PZ_REQUIRE_TOOL("7zz");
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  struct Case {
    const char* label;
    const char* options;
    std::vector<std::string> files;  // archived, of `names`
    std::vector<std::string> taken;  // of those, already in the destination
    std::optional<std::string> password;
    std::optional<CoreError::Kind> error;
  } cases[] = {
      {"the one file taken, no password", "", {"a.txt"}, {"a.txt"}, std::nullopt, std::nullopt},
      {"the one file taken, a wrong password", "", {"a.txt"}, {"a.txt"}, "wrong", std::nullopt},
      {"solid, all taken", "-ms=on", names, names, std::nullopt, std::nullopt},
      {"solid, the last one free", "-ms=on", names, {"a.txt", "b.txt"}, "secret", std::nullopt},
      {"solid, the last one free, no password", "-ms=on", names, {"a.txt", "b.txt"}, std::nullopt,
       CoreError::Kind::NeedPassword},
      {"a block each, the first one free", "-ms=off", names, {"b.txt", "c.txt"}, std::nullopt,
       CoreError::Kind::NeedPassword},
      {"a block each, the first one free, the password", "-ms=off", names, {"b.txt", "c.txt"}, "secret",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string files;
    for (const auto& name : c.files) {
      test::write_file(dir / "src" / name, "new " + name);
      files += " src/" + name;
    }
    // `files` begins with a space and lists "src/<name>" for each archived file, for example "
    // src/a.txt src/b.txt".
    const fs::path archive = make_7z(dir, files, std::string("-psecret -mhe=off ") + c.options, "x.7z");
    const fs::path out = dir / "out";
    test::Tree want{{"src", "<dir>"}};
    for (const auto& name : c.taken) {
      test::write_file(out / "src" / name, "old");
      want["src/" + name] = "old";
    }
    auto r = read::extract(archive, out, ExtractOptions{c.password, std::nullopt, Overwrite::Skip}, Job::create());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    // try_emplace keeps "old" for taken names and expects "new <name>" for the rest.
    for (const auto& name : c.files) want.try_emplace("src/" + name, "new " + name);
    EXPECT_EQ(test::snapshot(out), want);
  }
}

// -m0=Copy stores the files unchanged, so second.bin's bytes can be found verbatim in the archive.
// The second option string puts them in one solid block with a plain header.
TEST(SevenZExtract, DamagedDataLeavesNoFileBehind) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "src" / "first.txt", std::string(5000, '1'));
  test::write_file(dir / "src" / "second.bin", test::pseudo_random(20000, 9));
  test::write_file(dir / "src" / "third.txt", std::string(5000, '3'));
  for (const char* options : {"-m0=Copy", "-m0=Copy -ms=on -mhc=off"}) {
    SCOPED_TRACE(options);
    const fs::path archive = make_7z(dir, "src", options, "x.7z");
    // A byte inside second.bin's stored data.
    const std::string bytes = test::read_file(archive);
    const auto at = bytes.find(test::pseudo_random(20000, 9).substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // The 1000th byte after the match lies inside second.bin's 20000 bytes, so only its checksum
    // fails.
    flip_byte(archive, at + 1000);
    const std::string text = "The archive is damaged: a file's checksum does not match: src/second.bin";

    fs::remove_all(dir / "out");
    auto stopped = read::extract(archive, dir / "out", ExtractOptions{}, Job::create());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), text);
    // Even without keep_going, the damaged file is not left half-written.
    EXPECT_FALSE(fs::exists(dir / "out" / "src" / "second.bin"));

    fs::remove_all(dir / "out");
    auto kept = read::extract(archive, dir / "out", ExtractOptions{{}, {}, Overwrite::Replace, true}, Job::create());
    ASSERT_TRUE(kept) << kept.error().display();
    // Under keep_going the failure carries the name and the reason without the "The archive is
    // damaged" prefix, and the files around it are written whole.
    EXPECT_EQ(*kept, (std::vector<Failure>{{"src/second.bin", "a file's checksum does not match"}}));
    EXPECT_EQ(test::snapshot(dir / "out"), (test::Tree{{"src", "<dir>"},
                                                       {"src/first.txt", std::string(5000, '1')},
                                                       {"src/third.txt", std::string(5000, '3')}}));
    // 7zz a adds to an existing archive, so the file is removed before the next options build a
    // new one.
    fs::remove(archive);
  }
  // A damaged header: nothing is extracted, whatever keep_going says.
  const fs::path archive = make_7z(dir, "src", "", "h.7z");
  // The third byte from the end lies in the header, which 7zz writes after the packed data.
  flip_byte(archive, fs::file_size(archive) - 3);
  for (bool keep_going : {false, true}) {
    auto r = read::extract(archive, dir / "out2", ExtractOptions{{}, {}, Overwrite::Replace, keep_going}, Job::create());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::corrupt("the checksum of the header does not match"));
  }
}

// The archive file, with the job cancelled once `after` bytes have been read.
class CancelAfter final : public io::ReadSeek {
 public:
  // Wraps the archive reader and counts the bytes it hands out. Once the count reaches `after`,
  // every further successful read cancels the job, but it still returns its data.
  CancelAfter(io::ReadSeekBox inner, Job& job, std::uint64_t after) : inner_(std::move(inner)), job_(job), after_(after) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = inner_->read(buf);
    if (n && (given_ += *n) >= after_) job_.cancel();
    return n;
  }
  // Seeks pass straight through and do not reset the count, so bytes read again after a seek are
  // counted again.
  io::Result<std::uint64_t> seek(io::SeekFrom to) override { return inner_->seek(to); }

 private:
  io::ReadSeekBox inner_;
  Job& job_;
  // `given_` holds the running total of bytes read, checked against `after_`.
  std::uint64_t after_, given_ = 0;
};

// The big file is pseudo-random and does not compress, so its packed data fills most of the
// archive. Cancelling at half the archive's length therefore lands inside big.bin.
TEST(SevenZExtract, CancellingInsideALargeSolidBlockLeavesNoPartialFile) {
  PZ_REQUIRE_TOOL("7zz");
  struct Case {
    const char* label;
    std::size_t big;
    const char* options;
  } cases[] = {
      {"one stream", 8 << 20, "-ms=on -mx=1"},
      // Independent 1 MiB LZMA2 blocks: decoded on several threads.
      {"decoded on several threads", 24 << 20, "-ms=on -mx=1 -mmt=4 -m0=LZMA2:d=1m:c=1m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    test::write_file(dir / "src" / "big.bin", test::pseudo_random(c.big, 4));
    test::write_file(dir / "src" / "small.txt", "small");
    const fs::path archive = make_7z(dir, "src", c.options, "x.7z");
    const std::uint64_t len = fs::file_size(archive);
    auto job = Job::create();
    auto file = io::File::open_read(archive);
    ASSERT_TRUE(file);
    // The reader chain is the file, then CancelAfter, then Counting.
    Counting input(std::make_unique<CancelAfter>(std::make_unique<io::File>(std::move(*file)), *job, len / 2), job);
    auto dest = read::Destination::open(dir / "out");
    ASSERT_TRUE(dest);
    // The format is called directly instead of through read::extract, so the wrapped reader can be
    // handed in as the input.
    auto r = sevenz::sevenz_format().extract({{}, ArchiveFormat::SevenZ, &input, len}, *dest, std::nullopt,
                                             ExtractOptions{}, job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    // Only the src directory and small.txt may exist. big.bin must be missing entirely, with no
    // partial file left.
    for (const auto& [path, content] : test::snapshot(dir / "out"))
      EXPECT_TRUE(path == "src" || path == "src/small.txt") << path;
  }
}

}  // namespace
}  // namespace pz
