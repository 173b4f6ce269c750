// Making the decoder of one coder of a folder: one case per method id. A
// decoder is a reader over the reader(s) of its input stream(s).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/lzma_raw.hpp"
#include "codec/memory_limit.hpp"
#include "crypto/sevenz_aes.hpp"
#include "io.hpp"
#include "sevenz/header.hpp"

namespace pz::sevenz {

// What the coders of one archive share: the password and the keys derived
// from it.
struct CoderContext {
  std::optional<std::string> password;  // none, or not empty
  std::shared_ptr<crypto::SevenZKeyCache> keys;
  std::uint64_t memory_limit = codec::decoder_memory_limit();

  explicit CoderContext(std::optional<std::string> pw);
};

// A readable name of a method id, for messages.
std::string method_name(std::span<const std::uint8_t> id);

// Whether make_decoder has a decoder for the method `id`.
bool is_supported_method(std::span<const std::uint8_t> id);

// The error of the first coder of `folder` whose method has no decoder, for
// a folder that cannot be decoded whatever its data; none when all have one.
std::optional<SevenZError> unsupported_coder(const Folder& folder);

// The decoder of `coder`; `inputs` are its input streams in order, `size`
// the size of its output. Errors: PasswordRequired for AES without a
// password, an unsupported method, malformed properties.
Result<io::ReaderBox> make_decoder(const Coder& coder, std::vector<io::ReaderBox> inputs, std::uint64_t size,
                                   CoderContext& context);

}  // namespace pz::sevenz
