#include "job_workers.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "pz/format.hpp"
#include "paths.hpp"
#include "pz/read.hpp"
#include "text.hpp"
#include "pz/tools.hpp"
#include "pz/write.hpp"

namespace pz::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json path_list(const std::vector<fs::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(path_text(p));
  return out;
}

json pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json out = json::array();
  for (const auto& [a, b] : pairs) out.push_back(json::array({a, b}));
  return out;
}

CoreResult<json> repair_by_extraction(const std::string& path, const std::optional<std::string>& password,
                                      const JobRef& job) {
  // A folder of its own, made new, so that Replace never meets a file that was there before.
  auto made = create_free_folder(parent_or_dot(path) / (archive_base_name(path) + " (recovered)"), *job);
  if (!made) return fail(CoreError::from_io(made.error()));
  const fs::path folder = *made;
  ExtractOptions options;
  options.password = password;
  options.overwrite = Overwrite::Replace;
  options.keep_going = true;
  auto failures = read::extract(path, folder, options, job);
  if (!failures) {
    std::error_code ignored;
    if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);  // ours, and nothing came of it
    return fail(std::move(failures.error()));
  }
  json lost = json::array();
  for (const auto& f : *failures) lost.push_back(f.name + ": " + f.message);
  return json{{"lost", std::move(lost)}, {"output", path_text(folder)}, {"recovered", nullptr}};
}

}  // namespace

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mib > (kMax >> 20) ? kMax : mib << 20;
}

JobBody extract_body(std::string path, std::string dest, ExtractOptions options) {
  return [path = std::move(path), dest = std::move(dest), options = std::move(options)](const JobRef& job)
             -> CoreResult<json> {
    auto failures = read::extract(path, dest, options, job);
    if (!failures) return fail(std::move(failures.error()));
    json failed = json::array();
    for (const auto& f : *failures) failed.push_back(json::array({f.name, f.message}));
    return json{{"dest", dest}, {"failed", std::move(failed)}};
  };
}

JobBody compress_body(CompressReq req) {
  return [req = std::move(req)](const JobRef& job) -> CoreResult<json> {
    std::vector<fs::path> sources(req.sources.begin(), req.sources.end());
    const std::uint64_t total_before = job->total();
    const auto existing = req.replace ? write::AtDestination::Replace : write::AtDestination::Keep;
    auto written = write::compress(sources, req.dest, req.options, job, existing);
    if (!written) return fail(std::move(written.error()));
    const fs::path dest = std::move(*written);

    std::error_code ec;
    const std::uintmax_t raw_size = fs::file_size(dest, ec);
    const std::uint64_t size = ec ? 0 : static_cast<std::uint64_t>(raw_size);
    const std::uint64_t original = std::max(job->total(), total_before);

    std::vector<fs::path> parts;
    if (req.split_mb && *req.split_mb != 0 && mib_to_bytes(*req.split_mb) < size) {
      job->set_done(0);
      auto written = tools::split(dest, mib_to_bytes(*req.split_mb), job);
      if (!written) return fail(std::move(written.error()));
      if (!fs::remove(dest, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail(CoreError::from_io(io::from_error_code(ec)));
      }
      parts = std::move(*written);
    }
    return json{{"dest", path_text(dest)}, {"original", original}, {"parts", path_list(parts)}, {"size", size}};
  };
}

JobBody test_body(std::string path, std::optional<std::string> password) {
  return [path = std::move(path), password = std::move(password)](const JobRef& job) -> CoreResult<json> {
    auto report = read::test(path, password, job);
    if (!report) return fail(std::move(report.error()));
    return json{{"bad", pair_list(report->bad)}, {"ok", report->ok}};
  };
}

JobBody split_body(std::string path, std::uint64_t part_mb) {
  return [path = std::move(path), part_mb](const JobRef& job) -> CoreResult<json> {
    auto parts = tools::split(path, mib_to_bytes(part_mb), job);
    if (!parts) return fail(std::move(parts.error()));
    return json{{"parts", path_list(*parts)}};
  };
}

JobBody join_body(std::string path) {
  return [path = std::move(path)](const JobRef& job) -> CoreResult<json> {
    auto output = tools::join(path, job);
    if (!output) return fail(std::move(output.error()));
    return json{{"output", path_text(*output)}};
  };
}

JobBody repair_body(std::string path, std::optional<std::string> password) {
  return [path = std::move(path), password = std::move(password)](const JobRef& job) -> CoreResult<json> {
    const auto detected = format::detect(path);
    const bool zip_road = !detected || !*detected || **detected == ArchiveFormat::Zip;
    if (!zip_road) return repair_by_extraction(path, password, job);
    auto report = tools::repair_zip(path, password, job);
    if (!report) return fail(std::move(report.error()));
    return json{{"lost", report->lost}, {"output", path_text(report->output)}, {"recovered", report->recovered}};
  };
}

}  // namespace pz::app
