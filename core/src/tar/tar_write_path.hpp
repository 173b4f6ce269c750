// Writing the tar family (a tar, alone or inside a compressed stream) and the
// single-file formats (one file in a compressed stream).
#pragma once

#include <vector>

#include "pz/error.hpp"
#include "write.hpp"

namespace pz::tar {

// The compressing writer of a stream format (Tar: none; the formats that are
// no stream: Unsupported). With a job, multi-threaded encoders keep its
// progress to what they have compressed and stop on its cancel while their
// threads work.
CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox writer, ArchiveFormat format,
                                                               std::uint32_t level, std::uint32_t threads,
                                                               const JobRef& job = nullptr);

CoreStatus write_tar_family(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job);
CoreStatus write_single_stream(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job);

}  // namespace pz::tar
