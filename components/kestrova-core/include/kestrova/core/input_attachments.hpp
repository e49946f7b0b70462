#pragma once

// Attachments staged in composer drafts: one row of `draft_attachments` each,
// its content in the file "<id>.input" of the store's attachments folder. The
// row records size and SHA-256 digest; every use checks the file against them
// and a changed file is never repaired, the user adds it again.
//
// An attachment belongs to its draft until a run or follow-up takes it over;
// the row keeps an empty draft key from then on, and it lives while anything
// refers to it. None of these operations raises the change revision: drafts
// are not part of what the conversation shows.

#include <kestrova/core/records/input_selection.hpp>
#include <kestrova/core/sources.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

class Connection;
class Row;
class Store;

inline constexpr std::string_view kAttachmentIdInvalidMessage = "附件标识无效";
inline constexpr std::string_view kAttachmentFolderLinkMessage = "附件存储目录不能是链接";
inline constexpr std::string_view kAttachmentUnsupportedMessage = "附件类型或大小不受支持（每个最多 20 MiB）";
inline constexpr std::string_view kDraftLimitMessage = "每份草稿最多 10 个附件、合计 50 MiB";
inline constexpr std::string_view kRegularFileOnlyMessage = "仅支持普通文件，不支持目录、链接或虚拟文件";
inline constexpr std::string_view kAttachmentSizeChangedMessage = "附件大小发生变化，请重新添加";
inline constexpr std::string_view kAttachmentContentChangedMessage = "附件内容发生变化，请重新添加";
inline constexpr std::string_view kAttachmentNotInDraftMessage = "附件不属于当前草稿";
inline constexpr std::string_view kAttachmentMissingMessage = "本地附件已缺失或改变，请移除后重新粘贴";

inline constexpr std::uint64_t kMaxAttachmentBytes = 20971520;
inline constexpr std::uint64_t kMaxDraftBytes = 52428800;
inline constexpr std::size_t kMaxDraftAttachments = 10;
inline constexpr std::size_t kMaxAttachmentNameChars = 200;

// The columns every attachment listing reads, in DraftAttachment's order.
inline constexpr std::string_view kAttachmentColumns = "id,name,kind,mime,size";

// An attachment as listed. The first five fields come from its row; the last
// three are filled by resolve_attachment_sources.
struct DraftAttachment {
  std::string id;
  std::string name;
  std::string kind;  // "file", "text", "image", "selection", "directory" or "reference"
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::string> unavailable;   // why a selection cannot be read
  std::optional<InputSource> reference;     // for attachments that stand for a source path
  std::optional<InputSelection> selection;  // the checked content of a "selection"

  bool operator==(const DraftAttachment&) const = default;
};

// Fails with kRegularFileOnlyMessage unless `status`, read without following
// links, is that of a regular file. Directories, links, devices, pipes and
// sockets are all refused.
StoreResult<void> require_regular_file(const std::filesystem::file_status& status);

// The file of attachment `id` (a hyphenated UUID, else
// kAttachmentIdInvalidMessage); fails with kAttachmentFolderLinkMessage when
// the attachments folder or one of its ancestors is a link.
StoreResult<std::filesystem::path> attachment_path(const Store& store, std::string_view id);

// Stages `content` in draft `draft_key`, or answers the attachment of that
// draft with the same name, kind and content. The file is written whole and
// flushed before its row is inserted; no row, no file.
StoreResult<DraftAttachment> add_draft_attachment(Store& store, std::string_view draft_key,
                                                  std::string_view name, std::string_view kind,
                                                  std::string_view mime, std::string_view content);

// The attachments of a draft, in the order they were staged.
StoreResult<std::vector<DraftAttachment>> draft_attachments(Store& store, std::string_view draft_key);

// The attachments of a run, in message order.
StoreResult<std::vector<DraftAttachment>> run_attachments(Store& store, std::string_view run_id);

// The content of attachment `id` after checking the file against its row; an
// unknown id is kAttachmentMissingMessage.
StoreResult<std::string> verify_draft_attachment(Store& store, std::string_view id);

// Takes one attachment out of its draft (kAttachmentNotInDraftMessage when it
// is not there). One that a run or follow-up uses keeps row and file; any
// other loses both, or keeps a released row when its file cannot be removed.
StoreResult<void> discard_draft_attachment(Store& store, std::string_view draft_key,
                                           std::string_view id);

// Discards new-conversation drafts for good and releases their attachments,
// all or nothing; any key that is not a new-conversation key fails the call
// before anything is written.
StoreResult<void> discard_draft(Store& store, const std::vector<std::string>& draft_keys);

// The new-conversation drafts, not discarded, that still hold attachments.
StoreResult<std::vector<std::string>> orphan_new_draft_keys(Store& store);
StoreResult<std::vector<std::string>> discarded_draft_ids(Store& store);

// The clean-up at opening: removes released attachments that no run or
// follow-up uses (rows and files) and "<id>.input" files without a row. An
// entry that is not a regular file, or whose name is not an attachment id, is
// not ours to remove and stays. Stops at the first failure; what was removed
// before stays removed.
StoreResult<void> purge_orphan_draft_attachments(Store& store);

namespace input_attachments {
// One attachment row, the three completed fields left empty; an unknown id is
// the no-row error.
StoreResult<DraftAttachment> load_draft_attachment(Connection& connection, std::string_view id);
// The attachment in a row read with kAttachmentColumns.
StoreResult<DraftAttachment> load_draft_attachment_row(const Row& row);
}  // namespace input_attachments

namespace attachment_files {
// Removes the files of the attachments folder that end in `suffix` and whose
// stem `is_used` does not claim (a hyphenated UUID that no row names). Entries
// whose name is not UTF-8 or not "<UUID><suffix>", and entries that are not
// regular files, are left alone. Shared by the attachment and source clean-ups.
// "<id><suffix>" in the attachments folder: `id_message` unless the id is a
// hyphenated UUID, `link_message` when the folder or an ancestor is a link.
StoreResult<std::filesystem::path> file_path(const Store& store, std::string_view id,
                                             std::string_view suffix, std::string_view id_message,
                                             std::string_view link_message);

// The bytes of a regular file (kRegularFileOnlyMessage otherwise) whose length
// is `size`, at most `max_size` (`size_message` otherwise), and whose SHA-256
// is `digest` (`digest_message` otherwise).
StoreResult<std::string> read_checked(const std::filesystem::path& path, std::int64_t size,
                                      std::uint64_t max_size, std::string_view digest,
                                      std::string_view size_message,
                                      std::string_view digest_message);

// `path_of` answers the checked path of an id (the folder's link check).
using PathOf = StoreResult<std::filesystem::path> (*)(const Store&, std::string_view);
StoreResult<void> remove_unused(Store& store, std::string_view suffix, std::string_view exists_sql,
                                PathOf path_of);
}  // namespace attachment_files

}  // namespace kestrova::core
