/*
 * An archive is compressed into place through a partial file: the format is checked as writable,
 * the inputs are walked and their sizes become the job's total, and the parent folders are
 * created. The archive is written into a newly created partial file beside the destination, which
 * is removed when writing fails, and only then renamed over the destination or moved to a free
 * name.
 */
#include "write/driver.hpp"

#include <stdio.h>
#include <unistd.h>

#include "format_descriptor.hpp"
#include "write.hpp"
#include "write/new_file.hpp"
#include "write/path_text.hpp"
#include "write/walk.hpp"

namespace pz::write {

namespace fs = std::filesystem;

fs::path partial_path(const fs::path& output) {
  const auto name = last_normal_name(output);
  // Without a last normal name the output path itself is returned.
  if (!name) return output;
  const bool has_extension = split_extension(*name).extension.has_value();
  const fs::path parent = parent_of(output).value_or(fs::path());
  // "photos.zip" becomes "photos.zip.partial" and a name without an extension gets one more dot,
  // e.g. "notes" becomes "notes..partial".
  return parent / (*name + (has_extension ? "" : ".") + ".partial");
}

CoreResult<fs::path> compress(const std::vector<fs::path>& inputs, const fs::path& output,
                              const CompressOptions& options, const JobRef& job, AtDestination existing) {
  if (auto writable = descriptor_of(options.format).can_write(options); !writable) return fail(writable.error());

  auto items = walk_inputs(inputs);
  if (!items) return fail(items.error());

  // Checked before anything is created, so a wrong input leaves no folder or partial file behind.
  if (is_single_stream(options.format) && (items->size() != 1 || items->front().is_dir))
    return fail(CoreError::other("This format holds a single file. Use a .tar version for folders or several files."));

  std::uint64_t total = 0;
  for (const Item& item : *items) total += item.size;
  job->set_total(total);

  if (auto parent = parent_of(output); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return fail(CoreError::from_io(io::from_error_code(ec)));
  }

  // The partial file is ours alone: another compression to the same
  // destination writes a partial file of its own (photos.zip (2).partial).
  auto partial = create_new_file(partial_path(output), *job);
  if (!partial) return fail(CoreError::from_io(partial.error()));
  const fs::path partial_name = partial->path;
  if (auto written = write_archive(std::move(partial->file), options, *items, job); !written) {
    ::unlink(partial_name.c_str());
    return fail(written.error());
  }

  // Replace overwrites whatever is at the destination in one rename.
  if (existing == AtDestination::Replace) {
    if (::rename(partial_name.c_str(), output.c_str()) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
    return output;
  }
  auto placed = move_to_new_name(partial_name, output, format_extension(options.format), *job);
  if (!placed) {
    // On any failure other than cancellation the finished partial file stays where it is.
    if (placed.error().is_cancellation()) ::unlink(partial_name.c_str());
    return fail(CoreError::from_io(placed.error()));
  }
  return std::move(*placed);
}

}  // namespace pz::write
