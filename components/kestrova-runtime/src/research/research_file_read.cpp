/*
 * Reads files of a publication through the research service and turns its JSON replies into typed
 * results. Both reads take the same path: a request struct becomes JSON through its Describe field
 * list, goes to research_execution::execute under an operation name, and the base64 "bytes" of the
 * reply are decoded. The chunk read also requires a size and a revision and limits the data to the
 * requested length, while the whole-file read can do without a type. Failures come back as error
 * text.
 */
#include "kestrova/runtime/research/research_file_read.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"

#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime::research_file_read {

namespace {

// The requests of the two reads, their members in the order the service is given them.
struct ChunkRequest {
  core::PublicationRef reference;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> revision;
};

struct FileRequest {
  core::PublicationRef reference;
  std::string path;
};

}  // namespace
}  // namespace kestrova::runtime::research_file_read

// The specialization has to be declared before to_written_value is first used with the type, which
// is why the namespace is closed above and opened again below.
template <>
struct kestrova::base::json::Describe<kestrova::runtime::research_file_read::ChunkRequest> {
  using T = kestrova::runtime::research_file_read::ChunkRequest;
  static constexpr std::string_view name = "ChunkRequest";
  // The strings are the JSON keys of the request. With omit_when_absent a read without a revision
  // sends no "revision" key at all.
  static constexpr auto fields = std::tuple{
      field("reference", &T::reference), field("path", &T::path),         field("offset", &T::offset),
      field("length", &T::length),       field("revision", &T::revision, omit_when_absent),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::research_file_read::FileRequest> {
  using T = kestrova::runtime::research_file_read::FileRequest;
  static constexpr std::string_view name = "FileRequest";
  static constexpr auto fields = std::tuple{field("reference", &T::reference), field("path", &T::path)};
};

namespace kestrova::runtime::research_file_read {
namespace {

core::TextResult<nlohmann::json> read_execute(ProfileRuntime& runtime, std::string_view operation,
                                              const nlohmann::json& args) {
  return research_execution::execute(runtime, operation, args);
}

// The reply's "bytes" decoded.
core::TextResult<std::string> read_bytes(const nlohmann::json& reply) {
  // Success also proves that the reply is an object; read_chunk and read_file look up their
  // further keys without testing that again.
  const auto found = reply.is_object() ? reply.find("bytes") : reply.end();
  if (!reply.is_object() || found == reply.end() || !found->is_string()) {
    return std::unexpected(std::string(kInvalidContent));
  }
  return base::base64_decode_checked(found->get_ref<const std::string&>());
}

}  // namespace

core::TextResult<ResearchFileChunk> read_chunk(ProfileRuntime& runtime, const core::PublicationRef& reference,
                                               std::string_view path, std::uint64_t offset, std::uint64_t length,
                                               const std::optional<std::string>& revision) {
  const nlohmann::json request =
      base::json::to_written_value(ChunkRequest{reference, std::string(path), offset, length, revision});
  auto reply = read_execute(runtime, "file_chunk", request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto bytes = read_bytes(*reply);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The limit counts decoded bytes. With length 4, "QUJD" decodes to the 3 bytes "ABC" and passes,
  // since a chunk may be shorter than asked; 5 decoded bytes would be refused.
  if (bytes->size() > length) return std::unexpected(std::string(kChunkTooLong));
  const auto size = reply->find("size");
  // nlohmann json counts signed and unsigned numbers as integers but not floats, so 3.0 is
  // refused. The sign test protects the unsigned read below, where -1 would turn into
  // 18446744073709551615.
  if (size == reply->end() || !size->is_number_integer() ||
      (!size->is_number_unsigned() && size->get<std::int64_t>() < 0)) {
    return std::unexpected(std::string(kInvalidSize));
  }
  const auto read_revision = reply->find("revision");
  if (read_revision == reply->end() || !read_revision->is_string()) {
    return std::unexpected(std::string(kInvalidRevision));
  }
  return ResearchFileChunk{std::move(*bytes), read_revision->get<std::string>(), size->get<std::uint64_t>()};
}

}  // namespace kestrova::runtime::research_file_read

namespace kestrova::runtime::research_service {

core::TextResult<ResearchFile> read_file(ProfileRuntime& runtime, const core::PublicationRef& reference,
                                         std::string_view path) {
  const nlohmann::json request =
      base::json::to_written_value(research_file_read::FileRequest{reference, std::string(path)});
  auto reply = research_file_read::read_execute(runtime, "file", request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto bytes = research_file_read::read_bytes(*reply);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto mime = reply->find("mime");
  // Unlike the bytes, the type is optional: a missing or non-string "mime" gives the default,
  // while an empty string is kept as it is.
  std::string type = mime != reply->end() && mime->is_string() ? mime->get<std::string>() : std::string(kDefaultMime);
  return ResearchFile{std::move(type), std::move(*bytes)};
}

}  // namespace kestrova::runtime::research_service
