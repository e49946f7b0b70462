#pragma once

// Sources of the user's research material, the references that draft
// attachments hold to paths inside them, and the saved version files
// ("<version id>.source" in the attachments folder).

#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

class Connection;
class Store;
struct DraftAttachment;

inline constexpr std::string_view kSourceReferenceMissingMessage = "资料引用记录缺失，请移除后重新选择";
inline constexpr std::string_view kSourceNeedsAbsolutePathMessage = "旧引用缺少绝对路径，请修正草稿";
inline constexpr std::string_view kSavedSourceChangedMessage = "已读取资料的保存版本缺失或改变";
inline constexpr std::string_view kSavedSourceDigestMessage = "已读取资料的保存版本校验失败";
inline constexpr std::string_view kSourceVersionIdInvalidMessage = "资料版本标识无效";
inline constexpr std::string_view kSourceFolderLinkMessage = "资料存储目录不能是链接";

inline constexpr std::uint64_t kMaxSavedSourceBytes = 20971520;
inline constexpr std::size_t kSourcePreviewChars = 2000;

// One row of `sources`.
struct SourceReference {
  std::string id;
  std::string kind;
  std::string location;  // an absolute folder path for kind "directory"
  std::string identity;
  std::string name;
  std::optional<std::string> origin_run_id;

  bool operator==(const SourceReference&) const = default;
};

// What an attachment stands for: a '/'-separated path inside a source (empty
// for the whole source) and the reference's kind.
struct InputSource {
  SourceReference source;
  std::string path;
  std::string kind;

  bool operator==(const InputSource&) const = default;
};

// One saved version of a path of a source, checked against its size and
// digest when it was loaded.
struct SavedSourceFile {
  SourceReference source;
  std::string path;
  std::string version;  // the version id
  std::string sha256;
  std::int64_t size = 0;
  std::string saved_path;
  std::optional<std::string> preview;  // the first characters of a UTF-8 text without NUL
  bool preview_truncated = false;

  bool operator==(const SavedSourceFile&) const = default;
};

// The file of saved version `version_id` ("<id>.source" in the attachments
// folder): kSourceVersionIdInvalidMessage for an id that is not a hyphenated
// UUID, kSourceFolderLinkMessage when the folder or an ancestor is a link.
StoreResult<std::filesystem::path> source_version_path(const Store& store, std::string_view version_id);

// Saved version `version_id`, after checking its file against the row.
StoreResult<SavedSourceFile> load_saved_source(Store& store, std::string_view version_id);

// The clean-up at opening: removes "<UUID>.source" files that no version row
// names. Entries not named so, and entries that are not regular files, stay.
StoreResult<void> sweep_source_files(Store& store);

// The source `source_id`; an unknown id is the no-row error.
StoreResult<SourceReference> load_source(Connection& connection, std::string_view source_id);

// The reference of an attachment, none when it has no reference.
StoreResult<std::optional<InputSource>> attachment_source(Connection& connection,
                                                          std::string_view attachment_id);

// Whether an attachment may be sent: a "directory" or "reference" attachment
// needs its reference (kSourceReferenceMissingMessage); a reference's path
// must stay inside its source, and a directory source must have an absolute
// location (kSourceNeedsAbsolutePathMessage).
StoreResult<void> check_source_reference(Connection& connection, std::string_view attachment_id);

// Completes listed attachments with their references and, for selections, the
// checked selection, or the reason it cannot be read in `unavailable` (the
// listing goes on). A failing reference lookup fails the whole listing.
StoreResult<std::vector<DraftAttachment>> resolve_attachment_sources(
    Store& store, std::vector<DraftAttachment> attachments);

}  // namespace kestrova::core
