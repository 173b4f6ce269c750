// The name rules and the destination writer. Each input is a list of
// entries (a kind, an overwrite policy, a name and, for links, a second
// text) written below a fresh destination folder; whatever the names, links
// and policies, nothing may appear or change outside it. The pure rules are
// checked on every name as well: components are plain names, and a joined
// path stays below the destination.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "pz/job.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "read/entry_names.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxEntries = 64;
constexpr std::string_view kSecret = "outside, never to be changed";

// A folder holding the destination, a folder beside it and a file in that
// folder, made once per process and removed at its exit.
struct Playground {
  fs::path root, dest, outside, secret;

  Playground() {
    std::string tmpl = (fs::temp_directory_path() / "pz-names-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    dest = root / "dest";
    outside = root / "outside";
    secret = outside / "secret.txt";
    fs::create_directory(outside);
    write_secret();
  }
  ~Playground() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write_secret() const {
    auto f = pz::io::File::create(secret);
    if (!f || !pz::io::write_all(*f, kSecret)) std::abort();
  }

  // Aborts when anything outside the destination appeared or changed.
  void check_untouched() const {
    std::size_t in_root = 0, in_outside = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      ++in_root;
      if (e.path() != dest && e.path() != outside) std::abort();
    }
    for (const auto& e : fs::directory_iterator(outside)) {
      ++in_outside;
      if (e.path() != secret) std::abort();
    }
    if (in_root != 2 || in_outside != 1) std::abort();
    struct stat st {};
    if (lstat(secret.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<std::size_t>(st.st_size) != kSecret.size())
      std::abort();
  }

  void clear_destination() const {
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (ec) std::abort();
  }
};

Playground& playground() {
  static Playground p;
  return p;
}

// The input, taken apart front to back.
struct Cursor {
  const std::uint8_t* p;
  std::size_t left;
  bool empty() const { return left == 0; }
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::string text() {
    std::size_t n = byte() % 48;
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

void check_rules(std::string_view name, std::uint8_t n) {
  const fs::path base = "/base/folder";
  if (auto parts = pz::read::entry_components(name)) {
    for (const std::string& c : *parts) {
      if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
          c.find('\\') != std::string::npos || c.find('\0') != std::string::npos)
        std::abort();
    }
  }
  if (auto joined = pz::read::safe_join(base, name)) {
    const fs::path rel = joined->lexically_relative(base);
    if (rel.empty() || *rel.begin() == ".." || joined->lexically_normal() != *joined) std::abort();
  }
  const std::string numbered = pz::read::numbered_name(name, n);
  if (numbered.size() < name.size()) std::abort();
}

class FailingReader final : public pz::io::Reader {
 public:
  pz::io::Result<std::size_t> read(std::span<std::uint8_t>) override {
    return pz::io::fail(pz::io::ErrorKind::InvalidData, "damaged entry");
  }
};

void apply(pz::read::Destination& dest, Cursor& in, pz::Job& job) {
  const std::uint8_t op = in.byte();
  const auto policy = static_cast<pz::Overwrite>(in.byte() % 3);
  const std::string name = in.text();
  check_rules(name, op);
  switch (op % 6) {
    case 0:
      (void)dest.make_folder(name);
      return;
    case 1:
    case 2: {  // a file, complete or failing
      auto target = dest.plan(name, policy, job);
      if (!target || !*target) return;
      if (op % 6 == 1) {
        pz::io::MemReader data(std::vector<std::uint8_t>(name.begin(), name.end()));
        (void)dest.write_file(**target, data, job, pz::read::FileMeta{in.byte() * 0x0101u, 0});
      } else {
        FailingReader data;
        (void)dest.write_file(**target, data, job);
      }
      return;
    }
    case 3: {  // a file pushed in pieces, maybe left uncommitted
      auto target = dest.plan(name, policy, job);
      if (!target || !*target) return;
      auto file = dest.begin_file(**target);
      if (!file) return;
      (void)file->write(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      if (in.byte() & 1) (void)file->commit();
      return;
    }
    case 4: {
      const std::string link = in.text();
      auto target = dest.plan(name, policy, job);
      if (!target || !*target) return;
      (void)dest.make_symlink(**target, link);
      return;
    }
    case 5: {
      const std::string source = in.text();
      check_rules(source, op);
      auto target = dest.plan(name, policy, job);
      if (!target || !*target) return;
      (void)dest.make_hard_link(**target, source);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Playground& pg = playground();
  {
    auto dest = pz::read::Destination::open(pg.dest);
    if (!dest) std::abort();
    pz::Job job;
    Cursor in{data, size};
    for (int i = 0; i < kMaxEntries && !in.empty(); ++i) apply(*dest, in, job);
  }
  pg.check_untouched();
  pg.clear_destination();
  return 0;
}
