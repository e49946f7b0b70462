#include "kestrova/runtime/research/research_file_read.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime::research_file_read {

namespace {

nlohmann::json read_reference(const core::PublicationRef& reference) {
  return nlohmann::json{{"kind", std::string(base::json::enum_name(reference.kind))},
                        {"id", reference.id},
                        {"version", reference.version}};
}

core::TextResult<nlohmann::json> read_execute(ProfileRuntime& runtime, std::string_view operation,
                                              const nlohmann::json& args) {
  return research_execution::execute(runtime, operation, args);
}

// The reply's "bytes" decoded.
core::TextResult<std::string> read_bytes(const nlohmann::json& reply) {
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
  nlohmann::json request = nlohmann::json::object();
  request["reference"] = read_reference(reference);
  request["path"] = std::string(path);
  request["offset"] = offset;
  request["length"] = length;
  if (revision) request["revision"] = *revision;
  auto reply = read_execute(runtime, "file_chunk", request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto bytes = read_bytes(*reply);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > length) return std::unexpected(std::string(kChunkTooLong));
  const auto size = reply->find("size");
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
  const nlohmann::json request{{"reference", research_file_read::read_reference(reference)}, {"path", std::string(path)}};
  auto reply = research_file_read::read_execute(runtime, "file", request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto bytes = research_file_read::read_bytes(*reply);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto mime = reply->find("mime");
  std::string type = mime != reply->end() && mime->is_string() ? mime->get<std::string>() : std::string(kDefaultMime);
  return ResearchFile{std::move(type), std::move(*bytes)};
}

}  // namespace kestrova::runtime::research_service
