#include "write/driver.hpp"

#include <stdio.h>
#include <unistd.h>

#include "format_descriptor.hpp"
#include "write.hpp"
#include "write/path_text.hpp"
#include "write/walk.hpp"

namespace pz::write {

namespace fs = std::filesystem;

fs::path partial_path(const fs::path& output) {
  const auto name = last_normal_name(output);
  if (!name) return output;
  const bool has_extension = split_extension(*name).extension.has_value();
  const fs::path parent = parent_of(output).value_or(fs::path());
  return parent / (*name + (has_extension ? "" : ".") + ".partial");
}

CoreStatus compress(const std::vector<fs::path>& inputs, const fs::path& output, const CompressOptions& options,
                    const JobRef& job) {
  if (auto writable = descriptor_of(options.format).can_write(options); !writable) return writable;

  auto items = walk_inputs(inputs);
  if (!items) return fail(items.error());

  if (is_single_stream(options.format) && (items->size() != 1 || items->front().is_dir))
    return fail(CoreError::other("This format holds a single file. Use a .tar version for folders or several files."));

  std::uint64_t total = 0;
  for (const Item& item : *items) total += item.size;
  job->set_total(total);

  const fs::path partial = partial_path(output);
  if (auto parent = parent_of(output); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return fail(CoreError::from_io(io::from_error_code(ec)));
  }

  if (auto written = write_archive(partial, options, *items, job); !written) {
    ::unlink(partial.c_str());
    return written;
  }
  if (::rename(partial.c_str(), output.c_str()) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
  return {};
}

}  // namespace pz::write
