#include "options.hpp"

#include "text.hpp"
#include <functional>
#include <span>

namespace pz::app {

namespace {

using Status = std::expected<void, std::string>;

// One field of a record: its key, whether an object must have it, whether an
// array must reach its position, and how to read it into the record.
struct Field {
  std::string_view key;
  bool required_in_object;
  bool required_in_array;
  std::function<Status(const nlohmann::json&)> read;
};

template <class T, class Reader>
std::function<Status(const nlohmann::json&)> into(T& target, Reader reader) {
  return [&target, reader](const nlohmann::json& v) -> Status {
    auto value = reader(v);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

template <class T>
ValueResult<std::optional<T>> nullable(const nlohmann::json& v, ValueResult<T> (*reader)(const nlohmann::json&)) {
  if (v.is_null()) return std::optional<T>{};
  auto value = reader(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>{std::move(*value)};
}

Status read_record(const nlohmann::json& v, std::string_view record, std::span<const Field> fields) {
  if (v.is_object()) {
    for (const auto& field : fields) {
      auto it = v.find(field.key);
      if (it == v.end()) {
        if (field.required_in_object) return std::unexpected(fill_braces("missing field `{}`", field.key));
        continue;
      }
      if (auto ok = field.read(*it); !ok) return std::unexpected(fill_braces("{} (field `{}`)", ok.error(), field.key));
    }
    return {};
  }
  if (v.is_array()) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required_in_array) required = i + 1;
    }
    if (v.size() < required || v.size() > fields.size()) {
      const std::string expected = required == fields.size()
                                       ? fill_braces("{} elements", required)
                                       : fill_braces("{} to {} elements", required, fields.size());
      return std::unexpected(fill_braces("invalid length {}, expected struct {} with {}", v.size(), record, expected));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto ok = fields[i].read(v[i]); !ok)
        return std::unexpected(fill_braces("{} (element {} of struct {})", ok.error(), i + 1, record));
    }
    return {};
  }
  return std::unexpected(fill_braces("invalid type: {}, expected struct {}", describe_value(v), record));
}

}  // namespace

ValueResult<Overwrite> read_overwrite(const nlohmann::json& v) {
  static const std::vector<std::string_view> kNames = {"replace", "skip", "rename"};
  auto index = read_name_index(v, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Overwrite>(*index);
}

ValueResult<ArchiveFormat> read_archive_format(const nlohmann::json& v) {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (ArchiveFormat f : kAllFormats) names.push_back(format_name(f));
    return names;
  }();
  auto index = read_name_index(v, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return kAllFormats[*index];
}

ValueResult<ExtractOptions> read_extract_options(const nlohmann::json& v) {
  ExtractOptions out;
  const Field fields[] = {
      {"password", false, true, into(out.password, read_optional_text)},
      {"only", false, true,
       into(out.only, [](const nlohmann::json& j) { return nullable<std::vector<std::string>>(j, read_text_list); })},
      {"overwrite", false, false, into(out.overwrite, read_overwrite)},
      {"keep_going", false, false, into(out.keep_going, read_bool)},
  };
  if (auto ok = read_record(v, "ExtractOptions", fields); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

ValueResult<CompressOptions> read_compress_options(const nlohmann::json& v) {
  CompressOptions out;
  const Field fields[] = {
      {"format", true, true, into(out.format, read_archive_format)},
      {"level", false, false, into(out.level, read_u32)},
      {"password", false, false, into(out.password, read_optional_text)},
      {"encrypt_names", false, false, into(out.encrypt_names, read_bool)},
      {"zip_zstd", false, false, into(out.zip_zstd, read_bool)},
      {"threads", false, false, into(out.threads, read_u32)},
      {"solid_block_mb", false, false,
       into(out.solid_block_mb, [](const nlohmann::json& j) { return nullable<std::uint32_t>(j, read_u32); })},
  };
  if (auto ok = read_record(v, "CompressOptions", fields); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

ValueResult<CompressReq> read_compress_req(const nlohmann::json& v) {
  CompressReq out;
  const Field fields[] = {
      {"sources", true, true, into(out.sources, read_text_list)},
      {"dest", true, true, into(out.dest, read_text)},
      {"options", true, true, into(out.options, read_compress_options)},
      {"split_mb", false, true,
       into(out.split_mb, [](const nlohmann::json& j) { return nullable<std::uint64_t>(j, read_u64); })},
      {"replace", false, false, into(out.replace, read_bool)},
  };
  if (auto ok = read_record(v, "CompressReq", fields); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace pz::app
