#include "sevenz/folder_reader.hpp"

#include "sevenz/ids.hpp"
#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

namespace {

struct Builder {
  const Folder& folder;
  std::span<const std::uint64_t> offsets, sizes;
  SharedInput& input;
  CoderContext& context;

  // check_folder made sure the bindings form a tree, so this ends.
  Result<io::ReaderBox> coder_output(std::uint32_t c) {
    const std::uint32_t first = folder.first_input(c);
    std::vector<io::ReaderBox> inputs;
    for (std::uint32_t i = first; i < first + folder.coders[c].num_in; ++i) {
      if (auto d = folder.bound_coder(i)) {
        auto in = coder_output(*d);
        if (!in) return in;
        inputs.push_back(std::move(*in));
      } else if (auto j = folder.packed_stream(i)) {
        inputs.push_back(std::make_unique<PackStreamReader>(input, offsets[*j], sizes[*j]));
      } else {
        return fail(bad_header("coder input not fed"));
      }
    }
    const std::uint64_t size = folder.unpack_sizes[c];
    auto decoder = make_decoder(folder.coders[c], std::move(inputs), size, context);
    if (!decoder) return decoder;
    const bool pads = is_method(folder.coders[c].method, method::kAes);
    return std::make_unique<ExactSizeReader>(std::move(*decoder), size, pads ? PastTheEnd::Padding : PastTheEnd::Nothing);
  }
};

}  // namespace

Result<io::ReaderBox> open_folder(const Folder& folder, std::span<const std::uint64_t> pack_offsets,
                                  std::span<const std::uint64_t> pack_sizes, SharedInput& input,
                                  CoderContext& context) {
  if (pack_offsets.size() != folder.packed_streams.size() || pack_sizes.size() != folder.packed_streams.size())
    return fail(bad_header("packed streams do not match the block"));
  Builder b{folder, pack_offsets, pack_sizes, input, context};
  return b.coder_output(folder.main_coder);
}

}  // namespace pz::sevenz
