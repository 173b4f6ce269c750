// The compression driver: input walk, partial file, refusals, clean-up,
// LazyFile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "background_frees.hpp"
#include "test_support.hpp"
#include "write.hpp"
#include "write/driver.hpp"
#include "write/lazy_file.hpp"
#include "write/walk.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::files_in;
using test::TempDir;
using test::write_file;

// Each item is shown as its archive name, with " [dir]" added for folders, so one vector
// comparison checks names, kinds and walk order together.
std::vector<std::string> names_of(const std::vector<Item>& items) {
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name + (i.is_dir ? " [dir]" : ""));
  return names;
}

// Default options with only the format set; tests that need a level or thread count change their
// own copy.
CompressOptions options_for(ArchiveFormat f) {
  CompressOptions o;
  o.format = f;
  return o;
}

TEST(WriteWalk, FoldersInByteOrderThenLaterInputs) {
  TempDir t;
  write_file(t / "x/docs/b.txt", "bb");
  write_file(t / "x/docs/A.txt", "a");
  fs::create_directories(t / "x/docs/e");
  write_file(t / "x/docs/e/.DS_Store", "hidden");
  write_file(t / "y/z.txt", "zzz");

  // Inputs keep the order they were given in; within a folder, entries sort by byte value, so
  // A.txt comes before b.txt, and hidden names such as .DS_Store are kept.
  auto items = write::walk_inputs({t / "x/docs", t / "y/z.txt"});
  ASSERT_TRUE(items) << items.error().display();
  EXPECT_EQ(names_of(*items), (std::vector<std::string>{"docs [dir]", "docs/A.txt", "docs/b.txt", "docs/e [dir]",
                                                        "docs/e/.DS_Store", "z.txt"}));
  // Item 2 is docs/b.txt, whose size is its two bytes and whose path is the real file; item 3 is
  // the folder docs/e, of size 0.
  EXPECT_EQ((*items)[2].size, 2u);
  EXPECT_EQ((*items)[2].path, t / "x/docs/b.txt");
  EXPECT_EQ((*items)[3].size, 0u);
}

TEST(WriteWalk, NamesRelativeToEachInputsParent) {
  TempDir t;
  write_file(t / "photos/trip/b.jpg", "b");
  write_file(t / "photos/a.jpg", "a");
  // A trailing slash or ./ parts do not change the names: each name starts at the last component
  // of the input.
  const struct {
    std::string input;
    std::vector<std::string> names;
  } cases[] = {
      {"photos", {"photos [dir]", "photos/a.jpg", "photos/trip [dir]", "photos/trip/b.jpg"}},
      {"photos/", {"photos [dir]", "photos/a.jpg", "photos/trip [dir]", "photos/trip/b.jpg"}},
      {"./photos/./trip", {"trip [dir]", "trip/b.jpg"}},
      {"photos/a.jpg", {"a.jpg"}},
  };
  // Relative inputs resolve against the working folder, so the test moves into the temp folder and
  // moves back afterwards; the loop uses EXPECT, which does not return early, so the move back is
  // reached.
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  for (const auto& c : cases) {
    auto items = write::walk_inputs({c.input});
    EXPECT_TRUE(items) << c.input;
    if (items) EXPECT_EQ(names_of(*items), c.names) << c.input;
  }
  fs::current_path(before);
  // An absolute input is named the same way, from its last component.
  auto absolute = write::walk_inputs({t / "photos"});
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->front().name, "photos");
}

TEST(WriteWalk, LinksInsideSkippedLinkGivenFollowed) {
  TempDir t;
  write_file(t / "real/data.txt", "data");
  write_file(t / "target.txt", "target");
  fs::create_directories(t / "in");
  write_file(t / "in/keep.txt", "k");
  fs::create_symlink(t / "target.txt", t / "in/file-link");
  fs::create_directory_symlink(t / "real", t / "in/dir-link");
  fs::create_symlink(t / "target.txt", t / "given-link");
  fs::create_directory_symlink(t / "real", t / "given-dir");
  ASSERT_EQ(::mkfifo((t / "in/pipe").c_str(), 0600), 0);

  // Links and the pipe found inside a folder are left out, while links given as inputs are
  // followed: given-link becomes a file and given-dir a folder that is walked.
  auto items = write::walk_inputs({t / "in", t / "given-link", t / "given-dir"});
  ASSERT_TRUE(items);
  EXPECT_EQ(names_of(*items), (std::vector<std::string>{"in [dir]", "in/keep.txt", "given-link", "given-dir [dir]",
                                                        "given-dir/data.txt"}));
  EXPECT_EQ((*items)[2].size, 6u);  // the target's length
}

TEST(WriteWalk, MissingInputFailsWithSystemText) {
  TempDir t;
  auto items = write::walk_inputs({t / "nope"});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().kind, CoreError::Kind::Io);
  // The system's message, with the errno number added.
  EXPECT_EQ(items.error().text, "No such file or directory (os error 2)");
}

TEST(WriteWalk, UnreadableFolderGivesWalkerText) {
  // Root ignores permission bits, so the walk would succeed and the test would check nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir t;
  write_file(t / "in/locked/f.txt", "f");
  fs::permissions(t / "in/locked", fs::perms::none);
  auto items = write::walk_inputs({t / "in"});
  ASSERT_FALSE(items);
  // display() puts the path that failed after the system text.
  EXPECT_EQ(items.error().display(), "Permission denied (os error 13): " + (t / "in/locked").string());
}

TEST(WriteDriver, PartialPathNames) {
  const struct {
    const char* output;
    const char* partial;
  } cases[] = {
      {"/a/photos.zip", "/a/photos.zip.partial"},   {"backup.tar.gz", "backup.tar.gz.partial"},
      {"/a/notes", "/a/notes..partial"},            {"/a/.zip", "/a/.zip..partial"},
      {"a.7z", "a.7z.partial"},                     {"a", "a..partial"},
  };
  // ".partial" goes after the extension; a name with no extension, such as notes or the dot-file
  // .zip, ends in "..partial".
  for (const auto& c : cases) EXPECT_EQ(write::partial_path(c.output), fs::path(c.partial)) << c.output;
}

TEST(WriteDriver, SuccessLeavesOnlyTheArchiveInNewFolders) {
  TempDir t;
  write_file(t / "in/a.txt", "alpha");
  write_file(t / "b.txt", "beta!");
  auto job = Job::create();
  // The folders new/deeper do not exist yet: compress makes them, and on success no partial file
  // is left beside the archive.
  const fs::path out = t / "new/deeper/out.tar";
  auto ok = write::compress({t / "in", t / "b.txt"}, out, options_for(ArchiveFormat::Tar), job);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(files_in(t / "new/deeper"), std::vector<std::string>{"out.tar"});
  // total and done count input bytes: 5 for alpha plus 5 for beta! gives 10; current names the
  // last item written.
  EXPECT_EQ(job->total(), 10u);
  EXPECT_EQ(job->done(), 10u);
  EXPECT_EQ(job->snapshot().current, "b.txt");
}

TEST(WriteDriver, SingleFileFormatsTakeExactlyOneFile) {
  TempDir t;
  write_file(t / "a.txt", "a");
  write_file(t / "b.txt", "b");
  fs::create_directories(t / "empty");
  const std::string message = "This format holds a single file. Use a .tar version for folders or several files.";
  // The refused inputs: an empty folder, two files, and no inputs at all.
  const std::vector<std::vector<fs::path>> refused = {{t / "empty"}, {t / "a.txt", t / "b.txt"}, {}};
  for (auto f : {ArchiveFormat::Gz, ArchiveFormat::Xz, ArchiveFormat::Zst, ArchiveFormat::Bz2}) {
    for (const auto& inputs : refused) {
      auto r = write::compress(inputs, t / "out/x.gz", options_for(f), Job::create());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreError::other(message));
      EXPECT_FALSE(fs::exists(t / "out"));  // nothing written, not even the folder
    }
    // A single plain file is accepted, even for an output name without an extension.
    EXPECT_TRUE(write::compress({t / "a.txt"}, t / "one", options_for(f), Job::create()));
  }
}

TEST(WriteDriver, RarRefusedBeforeInputsAreLookedAt) {
  TempDir t;
  // The input does not exist, yet the error is about RAR, and not even the output folder x is
  // made.
  auto r = write::compress({t / "does-not-exist"}, t / "x/a.rar", options_for(ArchiveFormat::Rar), Job::create());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::other("RAR can be opened but not created (the format is proprietary)"));
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(WriteDriver, ZipAndSevenZipGoToTheirWriters) {
  TempDir t;
  write_file(t / "in/a.txt", "alpha");
  ASSERT_TRUE(write::compress({t / "in"}, t / "a.zip", options_for(ArchiveFormat::Zip), Job::create()));
  // Each output starts with its own format's signature, which shows that the chosen writer ran.
  EXPECT_EQ(test::read_file(t / "a.zip").substr(0, 2), "PK");
  ASSERT_TRUE(write::compress({t / "in"}, t / "a.7z", options_for(ArchiveFormat::SevenZ), Job::create()));
  EXPECT_EQ(test::read_file(t / "a.7z").substr(0, 6), "7z\xBC\xAF\x27\x1C");
  // Only the two archives and the input folder remain: no partial files.
  EXPECT_EQ(files_in(t.path()), (std::vector<std::string>{"a.7z", "a.zip", "in"}));
}

TEST(WriteDriver, MissingInputWritesNothing) {
  TempDir t;
  write_file(t / "a.txt", "a");
  // The first input exists and the second does not; the walk fails before any output, so not even
  // a partial file is made.
  auto r = write::compress({t / "a.txt", t / "gone"}, t / "out.tar", options_for(ArchiveFormat::Tar), Job::create());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(files_in(t.path()), std::vector<std::string>{"a.txt"});
}

TEST(WriteDriver, CancelledOrFailedWritingRemovesPartialKeepsOldDestination) {
  TempDir t;
  write_file(t / "in/a.txt", "alpha");
  write_file(t / "out.tar.zst", "old archive");
  for (auto f : {ArchiveFormat::Tar, ArchiveFormat::TarZst, ArchiveFormat::Zst, ArchiveFormat::SevenZ}) {
    auto job = Job::create();
    // The job is cancelled before compress starts, so every format must fail with cancelled and
    // leave the old out.tar.zst unchanged. Zst holds one file, so it is given in/a.txt.
    job->cancel();
    const std::vector<fs::path> inputs = {f == ArchiveFormat::Zst ? t / "in/a.txt" : t / "in"};
    auto r = write::compress(inputs, t / "out.tar.zst", options_for(f), job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    EXPECT_EQ(files_in(t.path()), (std::vector<std::string>{"in", "out.tar.zst"}));
    EXPECT_EQ(test::read_file(t / "out.tar.zst"), "old archive");
  }
  // A file that changes between the walk and the writing fails the archive
  // instead of storing a header that does not match the data.
  auto job = Job::create();
  auto items = write::walk_inputs({t / "in"});
  ASSERT_TRUE(items);
  // After the walk, a.txt shrinks from five bytes to one, so the size the walk recorded no longer
  // matches the file.
  write_file(t / "in/a.txt", "a");
  // write_archive writes to a file that is already open, without compress's partial-file step.
  auto r = write::write_archive(test::empty_file(t / "direct.tar"), options_for(ArchiveFormat::Tar), *items, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
}

TEST(WriteDriver, CancelWhileReadingAFifoRemovesThePartial) {
  TempDir t;
  const fs::path fifo = t / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto job = Job::create();
  CoreResult<fs::path> result;
  // feed_then_cancel writes 5000 bytes into the FIFO, waits until the job has counted them, then
  // cancels and writes one byte more, so the gz compression's waiting read returns.
  ASSERT_TRUE(test::feed_then_cancel(fifo, *job, 5000, [&] {
    result = write::compress({fifo}, t / "out.gz", options_for(ArchiveFormat::Gz), job);
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  // Only the FIFO is left: the partial out.gz was removed.
  EXPECT_EQ(files_in(t.path()), std::vector<std::string>{"feed"});

  // In a tar a pipe given as an input is stored as an empty pipe entry,
  // without waiting for a writer.
  ASSERT_TRUE(write::compress({fifo}, t / "out.tar", options_for(ArchiveFormat::Tar), Job::create()));
  // Byte 156 is the type flag of the first tar header; '6' is the ustar flag for a FIFO.
  EXPECT_EQ(test::read_file(t / "out.tar")[156], '6');
}

// Text of sixteen letters: half compressible, and slow for the high levels.
std::string slow_text(std::size_t n) {
  // Each byte is mapped through its low four bits to one of the letters a to p, so each 8-bit
  // character carries 4 bits of pseudo-random choice.
  std::string s = test::pseudo_random(n, 11);
  for (auto& c : s) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 0x0F));
  return s;
}

// Compresses `input` at level 9 on a thread of its own, waits until every
// input byte has been read (the encoders' threads then hold it all), and
// gives the job's snapshot at that moment; then cancels.
struct CancelAfterInput {
  JobProgress at_end_of_input;
  CoreResult<fs::path> result;
  double seconds_to_stop = 0;
};

CancelAfterInput cancel_after_input(const fs::path& input, const fs::path& output, ArchiveFormat f) {
  CancelAfterInput out;
  auto job = Job::create();
  CompressOptions o = options_for(f);
  o.level = 9;
  o.threads = 2;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    out.result = write::compress({input}, output, o, job);
    ended = true;
  });
  // Waits until the worker ends by itself or every input byte has been counted; a total of 0 means
  // the walk has not finished yet.
  while (!ended && (job->total() == 0 || job->done() < job->total()))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  out.at_end_of_input = job->snapshot();
  // Time is measured from the cancel to the end of the worker.
  const auto asked = std::chrono::steady_clock::now();
  job->cancel();
  worker.join();
  out.seconds_to_stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  return out;
}

// xz and Zstandard threads take in far more input than they have compressed:
// progress must follow what they compressed, and a cancel must reach them
// while they work on the last of it.
TEST(WriteDriver, ThreadedStreamsFollowAndStopTheirThreads) {
  TempDir t;
  // 8 << 20 is 8 MiB of text.
  const std::size_t size = 8 << 20;
  write_file(t / "in/text.txt", slow_text(size));
  for (auto f : {ArchiveFormat::Xz, ArchiveFormat::TarXz, ArchiveFormat::Zst}) {
    SCOPED_TRACE(std::string(format_name(f)));
    const fs::path input = f == ArchiveFormat::TarXz ? t / "in" : t / "in/text.txt";
    auto run = cancel_after_input(input, t / "out.bin", f);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), CoreError::cancelled());
    // At the end of input, done must be below half the size: progress follows what was compressed,
    // not what the encoder threads have taken in.
    EXPECT_LT(run.at_end_of_input.done, size / 2);
    // Threads that ran on to the end of their work took 19 s here; a busy
    // machine stretches a prompt stop to some seconds.
    EXPECT_LT(run.seconds_to_stop, 8.0 * test::kSlowdown);
    // The partial out.bin was removed, leaving only the input folder.
    EXPECT_EQ(files_in(t.path()), std::vector<std::string>{"in"});
  }
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The context of a cancelled Zstandard stream is freed after the job has
// ended, on a thread that is waited for: none is left running on its own.
TEST(WriteDriver, ACancelledZstandardContextIsFreedOnAThreadThatIsJoined) {
  TempDir t;
  write_file(t / "text.txt", slow_text(2 << 20));
  // A first cancelled run lets the runtime start what threads of its own it
  // starts lazily (a sanitizer's background thread), so that they are
  // counted before the run measured.
  (void)cancel_after_input(t / "text.txt", t / "out.zst", ArchiveFormat::Zst);
  // Called before each count, so that frees left by a cancelled run are finished when threads are
  // counted.
  finish_background_frees();
  const std::size_t before = thread_count();
  auto run = cancel_after_input(t / "text.txt", t / "out.zst", ArchiveFormat::Zst);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), CoreError::cancelled());
  finish_background_frees();
  // Equal counts show that no thread of the measured run outlived it.
  EXPECT_EQ(thread_count(), before);
}

TEST(WriteDriver, ThreadsAndLevels) {
  EXPECT_EQ(write::requested_threads(3), 3u);
  // 0 asks for one thread per online processor.
  EXPECT_EQ(write::requested_threads(0), static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // Levels are clamped to 1 through 9: 0 becomes 1, and 10 or more, up to values near the top of
  // uint32, becomes 9.
  const std::pair<std::uint32_t, std::uint32_t> levels[] = {{0, 1}, {1, 1}, {5, 5}, {9, 9}, {10, 9}, {4000000000u, 9}};
  for (auto [in, out] : levels) EXPECT_EQ(write::clamped_level(in), out) << in;
}

TEST(LazyFile, OpensAtFirstReadClosesAtEnd) {
  TempDir t;
  const std::string content = test::pseudo_random(3 << 20, 7);
  write_file(t / "f", content);
  LazyFile never(t / "missing");  // never read: never opened, so no error either
  EXPECT_FALSE(never.is_open());

  // Reads alternate between 1000-byte and 2 MiB buffers over 3 MiB of content: if each read fills
  // its buffer, they give 1000, 2097152 and 1000 bytes, then 1046576, then 0.
  LazyFile lazy(t / "f");
  EXPECT_FALSE(lazy.is_open());
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> small(1000), large(2 << 20);
  for (bool use_large = false;; use_large = !use_large) {
    auto& buf = use_large ? large : small;
    auto n = lazy.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_TRUE(lazy.is_open());
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
  // Once a read has returned 0, the file is closed.
  EXPECT_FALSE(lazy.is_open());
  EXPECT_EQ(std::string(all.begin(), all.end()), content);
  auto again = lazy.read(small);  // starts over
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(small.begin(), small.begin() + *again), content.substr(0, *again));

  LazyFile missing(t / "missing");
  auto err = missing.read(small);
  ASSERT_FALSE(err);
  // Since opening waits for the first read, a missing file is reported by that read, as NotFound.
  EXPECT_EQ(err.error().kind, io::ErrorKind::NotFound);
}

}  // namespace
}  // namespace pz
