// Archives whose entries try to reach outside the destination folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <map>
#include <set>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Everything under `root` except `skip`: path -> kind and content.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  // Keys are paths relative to `root`, and values start with "link:", "dir" or "file:", so a link,
  // a folder and a file holding equal text never compare equal.
  std::map<std::string, std::string> out;
  // A default-constructed iterator is the end. With the default options the walk does not descend
  // into linked folders, so a link is recorded as a link and its target is never visited through
  // it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The skipped folder is neither recorded nor entered. disable_recursion_pending keeps the
    // iterator out of its contents, so whatever the extraction may rightly write stays out of the
    // comparison.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // For example, root/outside/secret.txt becomes the key "outside/secret.txt".
    const std::string rel = it->path().lexically_relative(root).string();
    // The link test must come first because is_directory follows links. Otherwise a link to a
    // folder would be recorded as "dir", and a link pointed elsewhere would go unnoticed.
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file:" + test::read_file(it->path());
  }
  // The ordered map makes two snapshots equal only when every path, kind and content matches.
  return out;
}

// Builds the archive with Python's tarfile from lines "kind name [target]".
void craft_tar(const fs::path& archive, const std::vector<std::vector<std::string>>& members) {
  // GNU format lets long names through. `add` turns one member line into a TarInfo of the given
  // kind: a file gets the third word as its data, and a symbolic or hard link gets it as its
  // target.
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
      "def add(kind, name, arg=''):\n"
      "    i = tarfile.TarInfo(name)\n"
      "    data = None\n"
      "    if kind == 'file':\n"
      "        data = arg.encode(); i.size = len(data)\n"
      "    elif kind == 'dir': i.type = tarfile.DIRTYPE\n"
      "    elif kind == 'sym': i.type = tarfile.SYMTYPE; i.linkname = arg\n"
      "    elif kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = arg\n"
      "    t.addfile(i, io.BytesIO(data) if data is not None else None)\n";
  // Each member becomes one call, e.g. {"sym", "up", ".."} gives add(r'sym', r'up', r'..').
  for (const auto& m : members) {
    script += "add(";
    // Raw literals keep backslashes as written, so a name such as "c\\d" reaches the archive
    // unchanged.
    for (std::size_t i = 0; i < m.size(); ++i) script += (i ? ", " : "") + std::string("r'") + m[i] + "'";
    script += ")\n";
  }
  // close writes the end-of-archive blocks that readers expect after the last member.
  script += "t.close()\n";
  // The script sits beside the archive as "<archive>.py", which is why such files appear in later
  // listings of the test folder.
  const fs::path py = archive.string() + ".py";
  test::write_file(py, script);
  // The archive exists for the caller only if the script exited with 0.
  ASSERT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(py.string()) + " " + test::sh_quote(archive.string())), 0);
}

TEST(ReadHostileTest, NothingOutsideTheDestinationIsCreatedOrChanged) {
  TempDir root;
  const fs::path outside = root / "outside";
  const fs::path dest = root / "dest";
  // This is the file every hostile entry tries to reach. Its content is checked again after both
  // runs.
  test::write_file(outside / "secret.txt", "secret");
  fs::create_directories(dest);
  fs::create_symlink(outside, dest / "pre");  // a link that was there before
  // The absolute form of `outside` serves both as an absolute entry name and as a link target.
  const std::string out = outside.string();
  const fs::path archive = root / "hostile.tar";
  // Each member tries one way out: parent names, an absolute name, writing through links the
  // archive makes itself (lnk, up), hard links to outside files, a folder under a link, a file
  // under the link already in dest, and a file entry over a link of the same name. Only ok.txt and
  // ok-link are plain entries that must simply work.
  craft_tar(archive, {
                         {"file", "../escape1.txt", "x"},
                         {"file", "a/../../escape2.txt", "x"},
                         {"file", out + "/absolute.txt", "x"},
                         {"sym", "lnk", out},
                         {"file", "lnk/through.txt", "x"},
                         {"sym", "up", ".."},
                         {"file", "up/outside/through2.txt", "x"},
                         {"sym", "evil", out + "/secret.txt"},
                         {"file", "evil", "replaced the link"},
                         {"hard", "hl1", "../outside/secret.txt"},
                         {"hard", "hl2", out + "/secret.txt"},
                         {"hard", "hl3", "lnk/secret.txt"},
                         {"dir", "lnk/newdir"},
                         {"file", "pre/pre.txt", "x"},
                         {"file", "hl1", "inside"},
                         {"file", "ok.txt", "fine"},
                         {"hard", "ok-link", "ok.txt"},
                     });
  // Taken once, before both runs, with dest left out. After the runs the rest of root must match
  // it exactly.
  const auto before = snapshot(root.path(), dest);

  // Every failure here is a refused entry: with keep_going or without, each
  // is recorded and the extraction goes on.
  const std::vector<std::string> want = {"../escape1.txt", "a/../../escape2.txt", out + "/absolute.txt",
                                         "lnk/through.txt", "up/outside/through2.txt", "hl1", "hl2",
                                         "hl3", "lnk/newdir/", "pre/pre.txt"};
  // Both runs go into the same dest, so the second one meets the links and files of the first and
  // must refuse the same entries in the same order. Names follow archive order, and "lnk/newdir/"
  // ends in a slash because tarfile adds one to directory names.
  for (const bool keep_going : {false, true}) {
    ExtractOptions options;
    options.keep_going = keep_going;
    // A value means the extraction ran to its end. Its elements are the refused entries, each with
    // a name and a message.
    auto failed = read::extract(archive, dest, options, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    std::vector<std::string> names;
    for (const auto& f : *failed) names.push_back(f.name);
    // Printing keep_going tells which of the two runs differed.
    EXPECT_EQ(names, want) << keep_going;
    for (const auto& f : *failed) EXPECT_FALSE(f.message.empty()) << f.name;
  }

  // Compares the whole tree outside dest, including the archive and its script, so any file
  // created, removed or changed there fails the test.
  EXPECT_EQ(snapshot(root.path(), dest), before);
  EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
  // The links themselves are made, pointing where they were told to.
  EXPECT_EQ(fs::read_symlink(dest / "lnk"), outside);
  EXPECT_EQ(fs::read_symlink(dest / "up"), "..");
  // The file entry `evil` came after a link of that name. The link was replaced by a regular file
  // rather than followed to secret.txt.
  EXPECT_FALSE(fs::is_symlink(dest / "evil"));
  EXPECT_EQ(test::read_file(dest / "evil"), "replaced the link");
  // The refused hard link hl1 left nothing behind, so the later file entry of that name was
  // written normally.
  EXPECT_EQ(test::read_file(dest / "hl1"), "inside");
  EXPECT_EQ(test::read_file(dest / "ok.txt"), "fine");
  // A hard link whose target lies inside dest is made as a real hard link to ok.txt.
  EXPECT_TRUE(fs::equivalent(dest / "ok-link", dest / "ok.txt"));
}

// The names hold words such as password and Cancelled that also appear in other errors. Each
// archive must still yield one refused entry carrying the refusal's own message.
TEST(ReadHostileTest, EntryNamesNeverDecideTheErrorKind) {
  TempDir root;
  const std::string out = (root / "outside").string();
  fs::create_directories(out);
  struct Case {
    std::vector<std::vector<std::string>> members;
    std::string display;
  };
  // Each case is one archive, and `display` is the expected message of its single failure.
  const Case cases[] = {
      {{{"sym", "password", out}, {"file", "password/x.txt", "x"}},
       "will not write through a symbolic link: password/x.txt"},
      {{{"sym", "Cancelled", out}, {"file", "Cancelled/x.txt", "x"}},
       "will not write through a symbolic link: Cancelled/x.txt"},
      {{{"hard", "h", "../password.txt"}}, "hard link to a file outside the destination refused: ../password.txt"},
      {{{"file", "../wrong password.txt", "x"}}, "entry name with \"..\" refused: ../wrong password.txt"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // One archive per case is made beside `outside`: t0.tar, t1.tar, and so on.
    const fs::path archive = root / ("t" + std::to_string(i++) + ".tar");
    craft_tar(archive, c.members);
    // A fresh destination per case keeps a link made by one case from affecting the next.
    TempDir dest;
    auto r = read::extract(archive, dest.path(), {}, Job::create());
    ASSERT_TRUE(r) << c.display << ": " << r.error().display();
    // The link entry itself is made and only the file through it is refused, hence exactly one
    // failure.
    ASSERT_EQ(r->size(), 1u) << c.display;
    EXPECT_EQ(r->front().message, c.display);
  }
  // No case put anything into outside, the target of every link.
  EXPECT_TRUE(fs::is_empty(out));

  // A 7z entry named password.txt whose data fails its checksum is damage.
  if (!test::case_has_tool("7zz")) return;
  // -m0=Copy stores the data as is, so the entry's text appears literally in the archive bytes and
  // can be found below.
  test::write_file(root / "src/password.txt", "some stored text of the entry");
  ASSERT_EQ(test::run("7zz a -t7z -m0=Copy ../p.7z password.txt > /dev/null", root / "src"), 0);
  std::string bytes = test::read_file(root / "p.7z");
  const auto at = bytes.find("some stored text");
  ASSERT_NE(at, std::string::npos);
  // Flipping the lowest bit of the first data byte leaves the headers intact and breaks only the
  // entry's checksum.
  bytes[at] ^= 1;
  test::write_file(root / "p.7z", bytes);
  TempDir dest;
  auto r = read::extract(root / "p.7z", dest.path(), {}, Job::create());
  ASSERT_FALSE(r);
  // Damage is a hard error of kind Corrupt. It is neither a refused entry nor a password error,
  // whatever the entry's name.
  EXPECT_EQ(r.error().kind, CoreError::Kind::Corrupt);
  EXPECT_EQ(r.error().display(), "The archive is damaged: a file's checksum does not match: password.txt");
  // Nothing of the damaged entry is left in dest.
  EXPECT_TRUE(fs::is_empty(dest.path()));
}

TEST(ReadHostileTest, AbsoluteNamesFromGnuTarAreRefused) {
  PZ_REQUIRE_TOOL("tar");
  TempDir root;
  test::write_file(root / "outside/victim.txt", "original");
  // This placeholder makes dest exist, and it is the only thing expected there afterwards.
  test::write_file(root / "dest/x", "");
  const std::string victim = (root / "outside/victim.txt").string();
  // --absolute-names keeps the leading "/" of the victim's path in the archive. The victim is
  // changed to "changed" after archiving, so a write of the archived "original" back to it would
  // show.
  ASSERT_EQ(test::run("tar --absolute-names -cf abs.tar " + test::sh_quote(victim) +
                          " && printf changed > outside/victim.txt",
                      root.path()),
            0);
  // The listing shows the name exactly as stored, absolute, in a single entry.
  auto listing = read::list(root / "abs.tar", std::nullopt);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].path, victim);
  for (const bool keep_going : {false, true}) {
    ExtractOptions options;
    options.keep_going = keep_going;
    auto failed = read::extract(root / "abs.tar", root / "dest", options, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    // With keep_going or without it, the single entry is refused with this message and the
    // extraction still returns a value.
    EXPECT_EQ(*failed, (std::vector<Failure>{{victim, "absolute entry name refused: " + victim}}));
  }
  // Still "changed": the archived copy never reached the victim.
  EXPECT_EQ(test::read_file(root / "outside/victim.txt"), "changed");
  EXPECT_EQ(test::files_in(root / "dest"), std::vector<std::string>{"x"});
}

TEST(ReadHostileTest, TraversalNamesAreRefusedAndOddNamesLandInside) {
  TempDir root;
  // Three names leave the destination, two by ".." and one absolute. The others look odd but stay
  // inside: "./a/b" through its leading "./", "c\\d" through its backslash, and "./", which names
  // the destination itself.
  craft_tar(root / "names.tar", {
                                    {"file", "../x", "1"},
                                    {"file", "a/../../x", "2"},
                                    {"file", "/etc/x-pz-test", "3"},
                                    {"file", "./a/b", "4"},
                                    {"file", "c\\d", "5"},
                                    {"dir", "./"},
                                });
  ExtractOptions keep;
  keep.keep_going = true;
  auto failed = read::extract(root / "names.tar", root / "dest", keep, Job::create());
  ASSERT_TRUE(failed);
  std::vector<std::string> names;
  for (const auto& f : *failed) names.push_back(f.name);
  // Only the three escaping names are refused, in archive order.
  EXPECT_EQ(names, (std::vector<std::string>{"../x", "a/../../x", "/etc/x-pz-test"}));
  EXPECT_FALSE(fs::exists(root / "x"));
  // The absolute name was not written at its own path either.
  EXPECT_FALSE(fs::exists("/etc/x-pz-test"));
  EXPECT_EQ(test::read_file(root / "dest/a/b"), "4");
  // The backslash is taken as a separator, so "c\\d" lands as c/d.
  EXPECT_EQ(test::read_file(root / "dest/c/d"), "5");
  // "./" created nothing of its own, and "./a/b" made no folder named ".".
  EXPECT_EQ(test::files_in(root / "dest"), (std::vector<std::string>{"a", "c"}));
}

// `text` as the inside of a Python string literal, every byte escaped.
std::string python_escaped(std::string_view text) {
  std::string out;
  // Each byte becomes a four-character \xNN escape: a tab gives "\x09" and a quote "\x27", so no
  // byte of a name can end or bend the Python literal.
  for (char c : text) {
    char hex[8];
    // The cast keeps bytes above 0x7f from sign-extending into more than two hex digits. Eight
    // chars hold the four characters plus the terminator.
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

// Runs a Python script that writes `archive` (its path is sys.argv[1]) and
// lists in `names` the names it gave; afterwards every "\x01" in those names
// becomes NUL in the archive's bytes (Python cuts names at NUL itself).
void craft_with_nul(const fs::path& archive, std::string script) {
  // The appended code reads the written archive back and replaces each name holding \x01 with the
  // same name where those bytes are NUL. The length stays the same, so sizes and offsets in the
  // archive stay valid. bytes.replace changes every occurrence, e.g. both the local and the
  // central copy of a ZIP entry's name.
  script +=
      "raw = open(sys.argv[1], 'rb').read()\n"
      "for n in names:\n"
      "    if '\\x01' in n: raw = raw.replace(n.encode(), n.replace('\\x01', '\\x00').encode())\n"
      "open(sys.argv[1], 'wb').write(raw)\n";
  // As in craft_tar, the script sits beside the archive as "<archive>.py".
  const fs::path py = archive.string() + ".py";
  test::write_file(py, script);
  ASSERT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(py.string()) + " " + test::sh_quote(archive.string())), 0);
}

// A ZIP of stored entries, by Python's zipfile.
void craft_zip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& members) {
  // `names` collects every name given, so the appended code can patch them.
  std::string script = "import sys, zipfile\nnames = []\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const auto& [name, data] : members) {
    const std::string escaped = python_escaped(name);
    // Names are escaped byte by byte, while the data goes into its literal as it is.
    script += "    z.writestr('" + escaped + "', '" + data + "'); names.append('" + escaped + "')\n";
  }
  craft_with_nul(archive, script);
}

// A pax tar whose members carry their names in pax "path" records (outside
// the header checksums).
void craft_pax(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string script =
      "import io, sys, tarfile\nnames = []\nt = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n";
  int i = 0;
  for (const auto& [name, data] : members) {
    const std::string escaped = python_escaped(name);
    // The ustar header holds only member0, member1, and so on. The real name travels in the pax
    // "path" record, which readers take in place of the header name. The size comes from the data
    // so the member's bytes fit.
    script += "i = tarfile.TarInfo('member" + std::to_string(i++) + "'); i.size = " + std::to_string(data.size()) +
              "; i.pax_headers = {'path': '" + escaped + "'}; names.append('" + escaped + "')\n" +
              "t.addfile(i, io.BytesIO(b'" + data + "'))\n";
  }
  // close is appended before the NUL patch, so the patch works on the finished archive.
  craft_with_nul(archive, script + "t.close()\n");
}

// Runs the extraction; a watchdog cancels the job if it runs past 30 s.
CoreResult<std::vector<Failure>> extract_watched(const fs::path& archive, const fs::path& dest,
                                                 const ExtractOptions& options, bool& overran) {
  // The job belongs to this call alone, so the watchdog can cancel only this extraction.
  auto job = Job::create();
  std::mutex m;
  std::condition_variable cv;
  // `finished` is shared with the watchdog and is read or written only under `m`.
  bool finished = false;
  // Reset first, because the caller may pass a flag left over from an earlier round.
  overran = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // With a predicate, wait_for returns false only when 30 s ran out and `finished` is still
    // false. It also copes with spurious wakeups and with `finished` being set before the wait
    // began.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
      overran = true;
      job->cancel();
    }
  });
  // The extraction runs on the calling thread while the watchdog waits.
  auto r = read::extract(archive, dest, options, job);
  {
    // Set under the lock, so the watchdog cannot miss it between testing the predicate and going
    // to sleep.
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_one();
  // Joined before returning, because the watchdog refers to locals of this frame by reference.
  watchdog.join();
  return r;
}

// ZIP and pax tar archives crafted with NULs in names, 7z and RAR archives
// made by the peer tools from files whose names hold control characters (in
// the RAR archive one name is patched to hide NULs).
TEST(ReadHostileTest, NamesWithNulAndControlCharactersAreRefused) {
  TempDir root;
  // Each \x01 is a placeholder that craft_with_nul turns into NUL in the archive's bytes.
  const std::string nul_escape = "..\x01/..\x01/..\x01/escaped.txt";
  // The length is given because a literal with NULs, read as a plain C string, would stop at the
  // first one: three "..\0/" (12 bytes) plus "escaped.txt" (11) make 23.
  const std::string nul_name("..\0/..\0/..\0/escaped.txt", 23);
  // Both crafted archives get these members, and fine.txt is the only one expected to be written.
  const std::vector<std::pair<std::string, std::string>> members = {
      {nul_escape, "escaped"},  {"tab\there.txt", "t"}, {"new\nline.txt", "n"},
      {"esc\x1b[31m.txt", "e"}, {"fine.txt", "fine"},
  };
  craft_zip(root / "nul.zip", members);
  craft_pax(root / "nul.tar", members);

  // These are real files for the peer tools, with 0x01, ESC, a newline and a tab in their names.
  const std::vector<std::string> odd = {"bell\x01.txt", "esc\x1b[31m.txt", "new\nline.txt", "tab\there.txt"};
  for (const auto& n : odd) test::write_file(root / "src" / n, "odd");
  test::write_file(root / "src/fine.txt", "fine");
  // Three folders and a file whose name is 23 bytes, the same length as nul_name, for the RAR
  // header patch.
  const std::string hidden = "aa\x01/bb\x01/cc\x01/escaped.txt";
  test::write_file(root / "src" / hidden, "escaped");
  // The expected listing of root at the end, in sorted order: l1, the crafted archives with their
  // scripts, and each archive a peer tool made.
  std::vector<std::string> made = {"l1", "nul.tar", "nul.tar.py", "nul.zip", "nul.zip.py"};
  if (test::have_tool("7zz")) {
    ASSERT_EQ(test::run("7zz a -t7z ../odd.7z . > /dev/null", root / "src"), 0);
    made.push_back("odd.7z");
  }
  if (test::have_tool("rar")) {
    std::vector<std::string> rar_names = odd;
    rar_names.insert(rar_names.end(), {"fine.txt", hidden});
    test::rar::make_rar_of(root / "src", root / "odd.rar", "", rar_names);
    auto rar_bytes = test::rar::read_bytes(root / "odd.rar");
    test::rar::patch_header(rar_bytes, hidden, nul_name);
    test::write_bytes(root / "odd.rar", rar_bytes);
    made.push_back("odd.rar");
  }
  // The sources are removed, so only the archives and l1 remain under root.
  fs::remove_all(root / "src");

  // Takes its argument by value and returns it sorted, for comparisons where the order of failures
  // is not fixed.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* archive;
    const char* tool;                 // the peer tool that makes it; "" when it is crafted
    std::vector<std::string> failed;  // in order unless `any_order`
    bool any_order;
    std::string first;  // the first failure's message, when the refused entry comes first
  };
  // The message shows each NUL escaped as the text \x00.
  const std::string nul_display = "entry name with a control character refused: ..\\x00/..\\x00/..\\x00/escaped.txt";
  // The expected failures for the crafted archives, in archive order; fine.txt is absent because
  // it extracts.
  const std::vector<std::string> crafted = {nul_name, "tab\there.txt", "new\nline.txt", "esc\x1b[31m.txt"};
  const Case cases[] = {
      {"nul.zip", "", crafted, false, nul_display},
      {"nul.tar", "", crafted, false, nul_display},
      // 7-Zip stores the folders too; the RAR library hands out the patched
      // name cut at its first NUL.
      {"odd.7z", "7zz", sorted({odd[0], odd[1], odd[2], odd[3], "aa\x01", "aa\x01/bb\x01", "aa\x01/bb\x01/cc\x01", hidden}),
       true, ""},
      {"odd.rar", "rar", sorted({odd[0], odd[1], odd[2], odd[3], ".."}), true, ""},
  };
  // Three folders above the destination is `root`.
  const fs::path base = root / "l1/l2/l3";
  // dest lies at l1/l2/l3/dest, so a name climbing three levels still stays within root, where the
  // snapshot sees it.
  fs::create_directories(base);
  // A file in l1, so that any replacement or removal of it would show in the snapshot.
  test::write_file(root / "l1/keep.txt", "keep");
  for (const Case& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    // Each archive runs under both policies with keep_going off and on: four extractions of two
    // rounds each.
    for (Overwrite policy : {Overwrite::Replace, Overwrite::Rename}) {
      for (bool keep_going : {false, true}) {
        const std::string label = std::string(c.archive) + (policy == Overwrite::Rename ? " rename" : " replace") +
                                  (keep_going ? " keep_going" : "");
        // Twice into one folder, so that Rename meets names that are taken.
        const fs::path dest = base / "dest";
        // Taken before the first round; dest is left out of it, as everywhere.
        const auto before = snapshot(root.path(), dest);
        ExtractOptions options;
        options.overwrite = policy;
        options.keep_going = keep_going;
        for (int round = 0; round < 2; ++round) {
          bool overran = false;
          auto r = extract_watched(root / c.archive, dest, options, overran);
          // If the watchdog had to cancel, the extraction got stuck on a hostile name.
          EXPECT_FALSE(overran) << label;
          // Refused entries never end the extraction, keep_going or not.
          ASSERT_TRUE(r) << label << ": " << r.error().display();
          // Only the crafted cases set `first`. There the NUL name is the first member, so it
          // gives the first failure.
          if (!c.first.empty()) {
            EXPECT_EQ(r->front().message, c.first) << label;
          }
          std::vector<std::string> names;
          for (const auto& f : *r) {
            names.push_back(f.name);
            // Every refusal shares this prefix. In the RAR case the name is cut at its NUL to
            // "..", which is refused for its dots rather than for a control character.
            EXPECT_TRUE(f.message.starts_with("entry name with ")) << label << ": " << f.message;
            if (!c.any_order) {
              EXPECT_TRUE(f.message.starts_with("entry name with a control character refused: ")) << f.message;
            }
          }
          // Peer-made archives are compared sorted, because the tools choose their own member
          // order.
          EXPECT_EQ(c.any_order ? sorted(names) : names, c.failed) << label;
        }
        // Two rounds later, nothing outside dest has changed.
        EXPECT_EQ(snapshot(root.path(), dest), before) << label;
        // Under Rename the second round finds fine.txt taken and writes "fine (2).txt". Under
        // Replace it overwrites the file, leaving one.
        const std::vector<std::string> want = policy == Overwrite::Rename
                                                  ? std::vector<std::string>{"fine (2).txt", "fine.txt"}
                                                  : std::vector<std::string>{"fine.txt"};
        EXPECT_EQ(test::files_in(dest), want) << label;
        // dest is emptied so the next combination starts from nothing.
        fs::remove_all(dest);
      }
    }
  }
  // No stray file exists anywhere under root, escaped.txt included.
  EXPECT_EQ(test::files_in(root.path()), made);
}

// `bytes` with one bit flipped in the first copy of `marker`.
std::string flipped_at(std::string bytes, std::string_view marker) {
  // Only the first match changes, e.g. "new content" becomes "New content", since XOR with 0x20
  // flips the case of an ASCII letter.
  const auto at = bytes.find(marker);
  // EXPECT rather than ASSERT, because this function returns a value. On a miss the bytes come
  // back unchanged.
  EXPECT_NE(at, std::string::npos) << marker;
  if (at != std::string::npos) bytes[at] ^= 0x20;
  return bytes;
}

TEST(ReadHostileTest, ReplaceKeepsTheOldFileWhenTheEntryFails) {
  TempDir root;
  // a.txt carries 200 KiB of added bytes, while b.txt is a single byte.
  test::write_file(root / "src/a.txt", "new content of a, long enough to be cut " + test::pseudo_random(200 * 1024));
  test::write_file(root / "src/b.txt", "b");
  // A flipped data byte of a.txt: its checksum no longer matches.
  if (test::have_tool("zip")) {
    // -0 stores without compression, so "new content" appears literally for flipped_at.
    ASSERT_EQ(test::run("zip -q -0 ../bad.zip a.txt b.txt", root / "src"), 0);
    test::write_file(root / "bad.zip", flipped_at(test::read_file(root / "bad.zip"), "new content"));
  }
  if (test::have_tool("7zz")) {
    ASSERT_EQ(test::run("7zz a -t7z -m0=Copy ../bad.7z a.txt b.txt > /dev/null", root / "src"), 0);
    test::write_file(root / "bad.7z", flipped_at(test::read_file(root / "bad.7z"), "new content"));
  }
  // The tar.gz ends inside a.txt.
  if (test::have_tool("tar")) {
    ASSERT_EQ(test::run("tar -czf ../cut.tar.gz a.txt b.txt", root / "src"), 0);
    const std::string gz = test::read_file(root / "cut.tar.gz");
    // Only the first half of the compressed stream is kept.
    test::write_file(root / "cut.tar.gz", gz.substr(0, gz.size() / 2));
  }
  // 1.txt, then 2.txt with a flipped bit, then 3.txt.
  const fs::path rar = test::have_tool("rar") ? test::rar::make_flipped(root.path()) : fs::path();

  struct Case {
    const char* tool;  // the peer tool that makes the archive
    fs::path archive;
    std::string damaged;                 // the entry that fails; its old file must stay
    std::string recorded;                // its failure's name under keep_going
    std::vector<std::string> strict, kept;  // the files afterwards, without and with keep_going
  };
  // In zip and 7z, a.txt fails first, so a strict run leaves only the old a.txt and keep_going
  // adds b.txt. The cut tar.gz has nothing readable after a.txt. In RAR, 1.txt is written before
  // 2.txt fails.
  const Case cases[] = {
      {"zip", root / "bad.zip", "a.txt", "a.txt", {"a.txt"}, {"a.txt", "b.txt"}},
      {"tar", root / "cut.tar.gz", "a.txt", "a.txt", {"a.txt"}, {"a.txt"}},
      {"7zz", root / "bad.7z", "a.txt", "a.txt", {"a.txt"}, {"a.txt", "b.txt"}},
      {"rar", rar, "2.txt", "2.txt", {"1.txt", "2.txt"}, {"1.txt", "2.txt", "3.txt"}},
  };
  for (const Case& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    const std::string archive = c.archive.filename().string();
    for (bool keep_going : {false, true}) {
      // Each run gets a fresh folder holding an old file at the damaged entry's path.
      TempDir out;
      test::write_file(out / c.damaged, "old");
      ExtractOptions options;
      options.keep_going = keep_going;
      auto r = read::extract(c.archive, out.path(), options, Job::create());
      // Replace is the default here, and the failing entry must not have touched the old content.
      EXPECT_EQ(test::read_file(out / c.damaged), "old") << archive;
      // No temporary file is left; the entries that could be read are written.
      EXPECT_EQ(test::files_in(out.path()), keep_going ? c.kept : c.strict) << archive;
      // Without keep_going the damage is the result's error. With it, the result is a value whose
      // first failure is the damaged entry.
      if (!keep_going) {
        ASSERT_FALSE(r) << archive;
      } else {
        ASSERT_TRUE(r) << archive << ": " << r.error().display();
        ASSERT_FALSE(r->empty()) << archive;
        EXPECT_EQ((*r)[0].name, c.recorded) << archive;
      }
    }
  }
}

// A large entry cancelled while it is written over an existing file (RAR:
// ReadRarExtractTest).
TEST(ReadHostileTest, CancelledReplaceKeepsTheOldFile) {
  TempDir root;
  // 64 MiB of zeros compress to a small archive yet give the extraction a long entry to write, so
  // the cancel can arrive in the middle of it.
  test::write_file(root / "large/zeros.bin", std::string(64 << 20, '\0'));
  struct Case {
    const char* tool;
    const char* command;  // run in large/, making ../`name`
    const char* name;
  };
  const Case cases[] = {
      {"zip", "zip -q -1 ../large.zip zeros.bin", "large.zip"},
      {"tar", "tar -czf ../large.tar.gz zeros.bin", "large.tar.gz"},
      {"7zz", "7zz a -t7z -mx1 ../large.7z zeros.bin > /dev/null", "large.7z"},
  };
  // Each tool that is present makes its archive from large/.
  for (const Case& c : cases)
    if (test::have_tool(c.tool)) ASSERT_EQ(test::run(c.command, root / "large"), 0) << c.command;
  // The source is removed, so only the archives remain.
  fs::remove_all(root / "large");
  for (const Case& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    const fs::path archive = root / c.name;
    TempDir out;
    test::write_file(out / "zeros.bin", "old");
    auto job = Job::create();
    // The canceller thread is joined after extract returns and before the outcome is checked.
    std::thread canceller = test::rar::cancel_once_begun(*job);
    auto r = read::extract(archive, out.path(), {}, job);
    canceller.join();
    ASSERT_FALSE(r) << archive;
    // The result must be the cancel error, not a damage or write error.
    EXPECT_EQ(r.error(), CoreError::cancelled()) << archive;
    EXPECT_EQ(test::read_file(out / "zeros.bin"), "old") << archive;
    // Only the old file remains, with no temporary file beside it.
    EXPECT_EQ(test::files_in(out.path()), std::vector<std::string>{"zeros.bin"}) << archive;
  }
}

TEST(ReadHostileTest, LinksAlreadyInTheDestinationAreNotWrittenThrough) {
  TempDir root;
  test::write_file(root / "outside/secret.txt", "secret");
  craft_zip(root / "a.zip", {{"victim.txt", "from the archive"}, {"docs/a.txt", "a"}, {"hard.txt", "h"}});
  craft_tar(root / "a.tar",
            {{"file", "victim.txt", "from the archive"}, {"file", "docs/a.txt", "a"}, {"file", "hard.txt", "h"}});
  for (const char* archive : {"a.zip", "a.tar"}) {
    for (Overwrite policy : {Overwrite::Replace, Overwrite::Skip, Overwrite::Rename}) {
      TempDir out;
      // victim.txt links to the outside secret, docs links to the outside folder, and hard.txt
      // shares the secret's inode.
      fs::create_symlink(root / "outside/secret.txt", out / "victim.txt");
      fs::create_symlink(root / "outside", out / "docs");
      fs::create_hard_link(root / "outside/secret.txt", out / "hard.txt");
      ExtractOptions options;
      options.overwrite = policy;
      options.keep_going = true;
      auto r = read::extract(root / archive, out.path(), options, Job::create());
      ASSERT_TRUE(r) << archive;
      ASSERT_EQ(r->size(), 1u) << archive;  // docs/a.txt: a link is in its way
      EXPECT_EQ((*r)[0].message, "will not write through a symbolic link: docs/a.txt");
      // Under every policy, the secret's content, reachable through either link, is untouched.
      EXPECT_EQ(test::read_file(root / "outside/secret.txt"), "secret") << archive;
      // No a.txt appeared in outside through the docs link.
      EXPECT_EQ(test::files_in(root / "outside"), std::vector<std::string>{"secret.txt"}) << archive;
      // Replace swaps both names for new files. The link is gone, and hard.txt was not written
      // through the inode it shared with the secret.
      if (policy == Overwrite::Replace) {
        EXPECT_FALSE(fs::is_symlink(out / "victim.txt"));
        EXPECT_EQ(test::read_file(out / "victim.txt"), "from the archive");
        EXPECT_EQ(test::read_file(out / "hard.txt"), "h");
      } else if (policy == Overwrite::Rename) {
        EXPECT_EQ(test::read_file(out / "victim (2).txt"), "from the archive");
        EXPECT_EQ(test::read_file(out / "hard (2).txt"), "h");
      } else {
        // Skip writes nothing, so only the three prepared names remain.
        EXPECT_EQ(test::files_in(out.path()), (std::vector<std::string>{"docs", "hard.txt", "victim.txt"}));
      }
    }
  }
}

TEST(ReadHostileTest, NoArchiveMakesWorldWritableFiles) {
  TempDir root;
  // The top 16 bits of external_attr hold a Unix mode: 0o100777 is a regular file with rwx for
  // all, and create_system 3 marks Unix attributes.
  ASSERT_EQ(test::run("/usr/bin/python3 -c \"import zipfile\n"
                      "with zipfile.ZipFile('m.zip', 'w') as z:\n"
                      "    i = zipfile.ZipInfo('open.sh'); i.create_system = 3; i.external_attr = 0o100777 << 16\n"
                      "    z.writestr(i, 'x')\n\"",
                      root.path()),
            0);
  ASSERT_EQ(test::run("/usr/bin/python3 -c \"import tarfile\n"
                      "t = tarfile.open('m.tar', 'w')\n"
                      "i = tarfile.TarInfo('open.sh'); i.mode = 0o777\n"
                      "t.addfile(i)\n\"",
                      root.path()),
            0);
  // The expected modes are 0777 & ~022 = 0755 and 0777 & ~077 = 0700.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    for (const char* archive : {"m.zip", "m.tar"}) {
      TempDir out;
      // umask is process-wide, so it is set only around the extraction and restored before any
      // assertion can leave the loop.
      const mode_t before = ::umask(mask);
      auto r = read::extract(root / archive, out.path(), {}, Job::create());
      ::umask(before);
      ASSERT_TRUE(r) << archive;
      struct stat st {};
      ASSERT_EQ(::stat((out / "open.sh").c_str(), &st), 0) << archive;
      EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << archive;
    }
  }
}

}  // namespace
}  // namespace pz
