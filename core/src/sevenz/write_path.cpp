/*
 * Turns a list of items into a 7z archive. It sizes the compression plan from the items' total
 * bytes and opens a writer over a buffered file. Folders are added as entries without data, then
 * the files, in list order, are grouped into solid blocks, and write_sevenz_entries hands each
 * block to the writer. The password is set before any block, and finish writes the header last.
 */
#include "sevenz/write_path.hpp"

#include <cstdlib>

#include "sevenz/lzma2_settings.hpp"
#include "write/lazy_file.hpp"

namespace pz::sevenz {

namespace {
// 1 MiB of buffering between the writer and the output file.
constexpr std::size_t kWriteBuffer = 1 << 20;

// The text of the chunk-size environment variable, or nullopt when it is unset; plan_compression
// decides what the text means.
std::optional<std::string_view> chunk_mb_variable() {
  const char* text = std::getenv("QUARN_CHUNK_MB");
  if (!text) return std::nullopt;
  return std::string_view(text);
}
}  // namespace

CoreStatus write_archive(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                         const JobRef& job) {
  std::uint64_t total = 0;
  for (const Item& item : items) total += item.size;
  const CompressionPlan plan = plan_compression(options.level, write::requested_threads(options.threads), total,
                                                chunk_mb_variable(), options.solid_block_mb);
  CoderSettings settings{
      .lzma = lzma2_options(plan.row), .threads = plan.threads, .chunk_size = plan.chunk_size, .job = job};
  auto writer = SevenZWriter::create(
      std::make_unique<io::BufWriter>(std::make_unique<io::File>(std::move(output)), kWriteBuffer), settings);
  if (!writer) return fail(CoreError::from_io(writer.error()));
  // An empty password counts as none, and header encryption is only set together with a password.
  if (options.password && !options.password->empty()) {
    if (auto r = (*writer)->set_password(*options.password); !r) return fail(CoreError::from_io(r.error()));
    (*writer)->set_header_encryption(options.encrypt_names);
  }

  for (const Item& item : items)
    if (item.is_dir) (*writer)->add_entry(make_entry_record(item.path, item.name));

  std::vector<const Item*> block;
  std::uint64_t block_bytes = 0;
  for (const Item& item : items) {
    if (item.is_dir) continue;
    // A block is closed before an item that would take it past solid_limit. The first item always
    // goes in, so one file over the limit still gets its own block. For example, with limit 100
    // and sizes 60, 50, 30, the blocks are {60} and {50, 30}.
    if (!block.empty() && block_bytes + item.size > plan.solid_limit) {
      if (auto r = write::write_sevenz_entries(job, block, **writer); !r) return r;
      block.clear();
      block_bytes = 0;
    }
    block.push_back(&item);
    block_bytes += item.size;
  }
  if (!block.empty())
    if (auto r = write::write_sevenz_entries(job, block, **writer); !r) return r;

  if (auto r = (*writer)->finish(); !r) return fail(CoreError::from_io(r.error()));
  // A cancel that came while the header was written still ends as cancelled.
  if (auto r = check_cancel(*job); !r) return fail(CoreError::from_io(r.error()));
  return {};
}

}  // namespace pz::sevenz

namespace pz::write {

CoreStatus write_sevenz_entries(const JobRef& job, std::span<const Item* const> block, sevenz::SevenZWriter& writer) {
  // Checked before any file of the block is opened, so a cancel between blocks stops before the
  // next one is read.
  if (auto r = check_cancel(*job); !r) return fail(CoreError::from_io(r.error()));
  std::vector<sevenz::EntryRecord> entries;
  std::vector<std::unique_ptr<io::Reader>> readers;
  for (const Item* item : block) {
    entries.push_back(sevenz::make_entry_record(item->path, item->name));
    readers.push_back(std::make_unique<CancelChecked>(std::make_unique<LazyFile>(item->path), job));
  }
  // Needs a non-empty block; write_archive only passes blocks holding at least one item.
  job->set_current(block.front()->name);
  if (auto r = writer.add_block(entries, readers); !r) return fail(CoreError::from_io(r.error()));
  return {};
}

}  // namespace pz::write
