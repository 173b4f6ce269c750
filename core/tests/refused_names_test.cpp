// An entry refused for its name, or a link refused for leaving the
// destination, is passed over and listed among the failures; it never ends
// the extraction, in any format, whatever keep_going says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Member {
  std::string kind;  // "file", "dir" or "hard" (a hard link to `data`)
  std::string name;
  std::string data;
};

// The entries after the refused first one, which must all come out.
const std::vector<Member> kSoundMembers = {
    {"file", "one.txt", "first sound entry"},
    {"dir", "docs", ""},
    {"file", "docs/two.txt", "second sound entry"},
};

// `text` as the inside of a Python bytes literal, every byte escaped.
std::string python_bytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

// A ZIP (Python's zipfile) or a tar in `mode` (Python's tarfile: "w",
// "w:gz", "w:xz", "w:bz2") of `members`, in their order.
void craft_with_python(const fs::path& archive, const std::string& mode, const std::vector<Member>& members) {
  std::string script = "import io, sys, tarfile, zipfile\n";
  if (mode == "zip") {
    script += "a = zipfile.ZipFile(sys.argv[1], 'w')\n"
              "def add(kind, name, data):\n"
              "    name = name.decode('utf-8')\n"
              "    if kind == 'dir': name += '/'\n"
              "    a.writestr(name, data)\n";
  } else {
    script += "a = tarfile.open(sys.argv[1], '" + mode + "', format=tarfile.GNU_FORMAT)\n"
              "def add(kind, name, data):\n"
              "    i = tarfile.TarInfo(name.decode('utf-8'))\n"
              "    if kind == 'dir': i.type = tarfile.DIRTYPE; data = b''\n"
              "    if kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = data.decode('utf-8'); data = b''\n"
              "    i.size = len(data)\n"
              "    a.addfile(i, io.BytesIO(data))\n";
  }
  for (const Member& m : members)
    script += "add('" + m.kind + "', b'" + python_bytes(m.name) + "', b'" + python_bytes(m.data) + "')\n";
  script += "a.close()\n";
  const fs::path py = archive.string() + ".py";
  test::write_file(py, script);
  ASSERT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(py.string()) + " " + test::sh_quote(archive.string())), 0);
  fs::remove(py);
}

// Writes the sound members' files and folders below `folder`.
void write_sound_members(const fs::path& folder) {
  for (const Member& m : kSoundMembers) {
    if (m.kind == "dir") fs::create_directories(folder / m.name);
    else test::write_file(folder / m.name, m.data);
  }
}

// Failures as pairs, which the test prints when they differ.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Failure>& failures) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Failure& f : failures) out.emplace_back(f.name, f.message);
  return out;
}

struct Case {
  std::string label;
  std::string tool;  // the peer tool that makes the archive; "" when it is crafted
  fs::path archive;
  std::vector<Failure> failed;  // what the extraction lists, in order
  bool sound_members = true;    // whether the sound members are in the archive
};

TEST(RefusedNames, ARefusedFirstEntryNeverEndsTheExtraction) {
  TempDir root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  std::vector<Case> cases;
  auto refused = [](std::string name, std::string why, std::string shown = {}) {
    return Failure{name, why + ": " + (shown.empty() ? name : shown)};
  };
  const std::string dotdot = "entry name with \"..\" refused";

  // The Python-made formats, each with another kind of refused first entry.
  struct Crafted {
    std::string file, mode;
    Member first;
    Failure failure;
  };
  const std::vector<Crafted> crafted = {
      {"dotdot.zip", "zip", {"file", "../x.txt", "out"}, refused("../x.txt", dotdot)},
      {"deep.zip", "zip", {"file", "a/../../x.txt", "out"}, refused("a/../../x.txt", dotdot)},
      {"absolute.tar", "w", {"file", "/etc/pz-refused.txt", "out"},
       refused("/etc/pz-refused.txt", "absolute entry name refused")},
      {"control.tar.gz", "w:gz", {"file", "bell\x07.txt", "out"},
       refused("bell\x07.txt", "entry name with a control character refused", "bell\\x07.txt")},
      {"dotdot.tar.xz", "w:xz", {"dir", "../up", ""}, refused("../up/", dotdot)},
      {"hardlink.tar.bz2", "w:bz2", {"hard", "link.txt", "../outside.txt"},
       refused("link.txt", "hard link to a file outside the destination refused", "../outside.txt")},
  };
  for (const Crafted& c : crafted) {
    std::vector<Member> members = {c.first};
    members.insert(members.end(), kSoundMembers.begin(), kSoundMembers.end());
    craft_with_python(root / c.file, c.mode, members);
    cases.push_back({c.file, "", root / c.file, {c.failure}});
  }

  // tar.zst: the .tar.xz's tar, through the peer zstd.
  if (test::have_tool("zstd"))
    ASSERT_EQ(test::run("xz -dc dotdot.tar.xz | zstd -q -o dotdot.tar.zst", root.path()), 0);
  cases.push_back({"dotdot.tar.zst", "zstd", root / "dotdot.tar.zst", {refused("../up/", dotdot)}});

  // 7z: 7-Zip keeps a path that leaves the current folder with -spf.
  test::write_file(root / "outside.txt", "out");
  write_sound_members(work);
  if (test::have_tool("7zz"))
    ASSERT_EQ(test::run("7zz a -t7z -spf ../up.7z ../outside.txt one.txt docs docs/two.txt > /dev/null", work), 0);
  cases.push_back({"up.7z", "7zz", root / "up.7z", {refused("../outside.txt", dotdot)}});

  // RAR 5: the rar tool stores no unsafe name, so the first is patched in.
  if (test::have_tool("rar")) {
    test::write_file(work / "zz_x.txt", "out");
    test::rar::make_rar_of(work, root / "up.rar", "", {"zz_x.txt", "one.txt", "docs"});
    auto rar_bytes = test::rar::read_bytes(root / "up.rar");
    test::rar::patch_header(rar_bytes, "zz_x.txt", "../x.txt");
    test::write_bytes(root / "up.rar", rar_bytes);
  }
  cases.push_back({"up.rar", "rar", root / "up.rar", {refused("../x.txt", dotdot)}});

  // RAR 4, crafted.
  std::vector<test::rar::Rar4Entry> rar4 = {{"/etc/pz-refused.txt", "out"}};
  for (const Member& m : kSoundMembers) rar4.push_back({m.name, m.data, m.kind == "dir"});
  test::write_bytes(root / "abs4.rar", test::rar::rar4_archive(rar4));
  cases.push_back({"abs4.rar", "", root / "abs4.rar", {refused("/etc/pz-refused.txt", "absolute entry name refused")}});

  // A single stream whose one entry's name holds a control character.
  ASSERT_EQ(test::run("printf out | gzip > " + test::sh_quote((root / "tab\there.gz").string())), 0);
  cases.push_back({"tab.gz", "", root / "tab\there.gz",
                   {refused("tab\there", "entry name with a control character refused", "tab\\x09here")}, false});

  for (const Case& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    for (const bool keep_going : {false, true}) {
      const std::string label = c.label + (keep_going ? " keep_going" : "");
      const fs::path dest = root / "dest";
      ExtractOptions options;
      options.keep_going = keep_going;
      auto failed = read::extract(c.archive, dest, options, Job::create());
      EXPECT_TRUE(failed) << label << ": " << failed.error().display();
      if (!failed) {
        fs::remove_all(dest);
        continue;
      }
      EXPECT_EQ(pairs(*failed), pairs(c.failed)) << label;
      if (c.sound_members) {
        EXPECT_EQ(test::files_in(dest), (std::vector<std::string>{"docs", "one.txt"})) << label;
        EXPECT_EQ(test::read_file(dest / "one.txt"), "first sound entry") << label;
        EXPECT_EQ(test::read_file(dest / "docs/two.txt"), "second sound entry") << label;
      } else {
        EXPECT_TRUE(fs::is_empty(dest)) << label;
      }
      fs::remove_all(dest);
    }
  }
  // Nothing was made outside the destinations.
  EXPECT_FALSE(fs::exists(root / "x.txt"));
  EXPECT_FALSE(fs::exists(root / "up"));
  EXPECT_EQ(test::read_file(root / "outside.txt"), "out");
}

}  // namespace
}  // namespace pz
