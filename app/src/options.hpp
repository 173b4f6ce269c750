// The option records of the job start commands, read from an object (keys in
// any order, unknown keys ignored) or from an array (fields by position).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pz/format.hpp"
#include "json_values.hpp"
#include "pz/read.hpp"
#include "pz/write.hpp"

namespace pz::app {

// The argument "req" of start_compress.
struct CompressReq {
  std::vector<std::string> sources;
  std::string dest;
  CompressOptions options;
  std::optional<std::uint64_t> split_mb;
  // The user confirmed replacing a file at `dest` (the save dialog asked).
  // Without it a file found there is kept and the archive takes a free name.
  bool replace = false;
};

ValueResult<Overwrite> read_overwrite(const nlohmann::json& v);
ValueResult<ArchiveFormat> read_archive_format(const nlohmann::json& v);
ValueResult<ExtractOptions> read_extract_options(const nlohmann::json& v);
ValueResult<CompressOptions> read_compress_options(const nlohmann::json& v);
ValueResult<CompressReq> read_compress_req(const nlohmann::json& v);

}  // namespace pz::app
