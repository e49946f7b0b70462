#pragma once

// Reads of a research publication's files through the research service of
// the active research project (research_execution::execute): one byte range
// with the file's size and version ("file_chunk"), or the whole file with its
// media type ("file"). The bytes travel as padded standard Base64; the reply's
// fields are checked in a fixed order, the first failure deciding the text.
// Blocking: call them from a worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/publication_ref.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_file_read {

inline constexpr std::string_view kInvalidContent = "文件内容无效";
inline constexpr std::string_view kChunkTooLong = "文件片段超出请求范围";
inline constexpr std::string_view kInvalidSize = "文件大小无效";
inline constexpr std::string_view kInvalidRevision = "文件版本无效";

struct ResearchFileChunk {
  std::string bytes;     // at most the requested length
  std::string revision;  // the version the service read
  std::uint64_t size = 0;  // the whole file's size in bytes
};

// Up to `length` bytes of the publication's file `path` from `offset`, of
// the version `revision` when one is given (the request then carries it;
// otherwise it has no "revision" key).
core::TextResult<ResearchFileChunk> read_chunk(ProfileRuntime& runtime, const core::PublicationRef& reference,
                                               std::string_view path, std::uint64_t offset, std::uint64_t length,
                                               const std::optional<std::string>& revision = std::nullopt);

}  // namespace kestrova::runtime::research_file_read

namespace kestrova::runtime::research_service {

inline constexpr std::string_view kDefaultMime = "application/octet-stream";

struct ResearchFile {
  std::string mime;  // the reply's text "mime", even an empty one; else kDefaultMime
  std::string bytes;
};

// The whole of the publication's file `path`.
core::TextResult<ResearchFile> read_file(ProfileRuntime& runtime, const core::PublicationRef& reference,
                                         std::string_view path);

}  // namespace kestrova::runtime::research_service
