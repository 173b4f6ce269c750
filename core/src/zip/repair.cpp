// Salvaging a damaged ZIP archive: every local header in the file is tried,
// and each entry that reads cleanly is compressed anew into a fresh archive.
#include <filesystem>
#include <set>

#include "tools.hpp"
#include "write/path_text.hpp"
#include "zip/local_stream.hpp"
#include "zip/writer.hpp"

namespace pz::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputBuffer = 8192;
constexpr std::uint8_t kLocalSig[4] = {'P', 'K', 3, 4};

fs::path repaired_path(const fs::path& damaged) {
  std::string stem;
  if (damaged.has_filename()) {
    const std::string name = write::lossy_utf8(damaged.filename().string());
    stem = name == ".." ? name : write::split_extension(name).stem;
  }
  return damaged.parent_path() / (stem + " (repaired).zip");
}

// The offset of the next local header signature at or after `from`, or npos.
std::size_t find_signature(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
    if (bytes[i] == kLocalSig[0] && bytes[i + 1] == kLocalSig[1] && bytes[i + 2] == kLocalSig[2] &&
        bytes[i + 3] == kLocalSig[3])
      return i;
  }
  return std::string::npos;
}

bool is_folder_name(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// A folder's name as written: trailing "/" dropped, then one "/" added unless
// the name now ends in "\".
std::string folder_entry_name(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.back() != '\\') name += '/';
  return name;
}

io::Status write_salvaged(zip::ZipWriter& out, const std::string& name, const std::vector<std::uint8_t>& data,
                          const std::optional<std::string>& password) {
  zip::EntryOptions o;
  o.time = zip::dos_time_now();
  if (is_folder_name(name)) {
    o.method = zip::Method::Stored;
    o.unix_mode = 0040755;
    return out.add_directory(folder_entry_name(name), o);
  }
  o.method = zip::Method::Deflate;
  o.level = 6;
  o.large_file = data.size() > zip::kLargeFileThreshold;
  o.password = password;
  if (auto r = out.start_file(name, o); !r) return r;
  return io::write_all(out, data);
}

}  // namespace

CoreResult<RepairReport> repair_zip(const fs::path& path, const std::optional<std::string>& password,
                                    const JobRef& job) {
  std::vector<std::uint8_t> bytes;
  {
    auto file = io::File::open_read(path);
    if (!file) return fail(CoreError::from_io(file.error()));
    if (auto r = io::read_to_end(*file, bytes); !r) return fail(CoreError::from_io(r.error()));
  }
  job->set_total(bytes.size());

  RepairReport report;
  report.output = repaired_path(path);
  auto out_file = io::File::create(report.output);
  if (!out_file) return fail(CoreError::from_io(out_file.error()));
  zip::ZipWriter out(std::make_unique<io::File>(std::move(*out_file)),
                     zip::WriterSettings{.buffer_capacity = kOutputBuffer});
  const std::optional<std::string> in_use =
      password && !password->empty() ? password : std::optional<std::string>{};

  // On a failure of the writer or a cancellation the archive is still closed
  // with what it holds so far.
  auto stop = [&](CoreError e) -> CoreResult<RepairReport> {
    (void)out.finish();
    return fail(std::move(e));
  };

  std::set<std::string> written;
  std::size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const std::size_t start = find_signature(bytes, pos);
    if (start == std::string::npos) break;
    if (job->is_cancelled()) return stop(CoreError::cancelled());
    job->set_done(start);

    zip::SpanReader input(std::span<const std::uint8_t>(bytes).subspan(start));
    auto entry = zip::read_local_entry(input, in_use);
    if (!entry) {
      report.lost.push_back(entry.error().text());
      pos = start + 4;
      continue;
    }
    std::vector<std::uint8_t> data;
    if (auto r = io::read_to_end(*entry->data, data); !r) {
      report.lost.push_back(entry->info.name + ": " + r.error().text);
      pos = start + 4;
      continue;
    }
    const std::string& name = entry->info.name;
    if (written.insert(name).second) {
      job->set_current(name);
      if (auto r = write_salvaged(out, name, data, in_use); !r) return stop(CoreError::from_io(r.error()));
      ++report.recovered;
    }
    pos = start + static_cast<std::size_t>(std::max<std::uint64_t>(entry->total_len(), 4));
  }

  if (auto r = out.finish(); !r) return fail(CoreError::from_io(r.error()));
  if (report.recovered == 0) {
    std::error_code ec;
    fs::remove(report.output, ec);
    return fail(CoreError::corrupt("No files could be recovered"));
  }
  return report;
}

}  // namespace pz::tools
