// The bodies of the six job kinds: the engine call and the result object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jobs.hpp"
#include "options.hpp"

namespace pz::app {

JobBody extract_body(std::string path, std::string dest, ExtractOptions options);
JobBody compress_body(CompressReq req);
JobBody test_body(std::string path, std::optional<std::string> password);
JobBody split_body(std::string path, std::uint64_t part_mb);
JobBody join_body(std::string path);
JobBody repair_body(std::string path, std::optional<std::string> password);

// MiB to bytes; saturates instead of wrapping for absurd sizes.
std::uint64_t mib_to_bytes(std::uint64_t mib);

}  // namespace pz::app
