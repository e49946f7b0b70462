#pragma once

// The files of a studio publication in the reading pane: the file
// information, the copy of its path or text, opening it with its program
// or in the file manager, the text preview and the export to a place the
// user chooses. The research service tells where a file lies ("file_path");
// a research project whose service does not know that request is read
// through the research file read instead ("file_chunk"), and there the
// path-based actions are refused. The export always reads through the
// research file read, one chunk in memory at a time.
//
// A path the service answers is taken only when it is absolute and its
// canonical form is a regular file, not itself a link, inside the profile's
// research or library folder; the canonical form is what is then read or
// opened.
//
// Everything blocks on the research service: run it on a worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/link_commands.hpp"
#include "kestrova/core/records/publication_ref.hpp"
#include "kestrova/runtime/research/research_file_read.hpp"
#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::window {
class Dialogs;
}

namespace kestrova::desktop::publication_file_commands {

inline constexpr std::uint64_t kChunkBytes = 1048576;
inline constexpr std::string_view kUnsupported = "研究服务不支持此操作";
inline constexpr std::string_view kInvalidPath = "研究文件路径无效";
inline constexpr std::string_view kNoPathSupport = "当前研究工程不支持文件路径操作，请在设置中更新研究工程";
inline constexpr std::string_view kUnsupportedAction = "不支持的文件操作";
inline constexpr std::string_view kReadIncomplete = "文件读取未完成";
inline constexpr std::string_view kSaveTitle = "保存成果文件";
inline constexpr std::string_view kNotLocal = "请选择本地保存位置";
inline constexpr std::string_view kTargetInvalid = "保存路径无效";
inline constexpr std::string_view kTemporaryFailed = "无法创建保存文件";
inline constexpr std::string_view kWriteFailed = "文件写入失败";

// Where a publication file lies: its local path; none when the research
// service does not support locating files; or an error text.
using Location = std::expected<std::optional<std::filesystem::path>, std::string>;

Location resolve_file(runtime::ProfileRuntime& runtime, const core::PublicationRef& reference, std::string_view path);

// The local path, with "not supported" as kNoPathSupport.
std::expected<std::filesystem::path, std::string> require_file(runtime::ProfileRuntime& runtime,
                                                               const core::PublicationRef& reference,
                                                               std::string_view path);

// The whole text of the file read through the research file read.
std::expected<std::string, std::string> read_text(runtime::ProfileRuntime& runtime,
                                                  const core::PublicationRef& reference, std::string_view path);

std::expected<link_commands::FileCopyResult, std::string> file_info(runtime::ProfileRuntime& runtime,
                                                                   const core::PublicationRef& reference,
                                                                   std::string_view path, bool check_text);

// `open` opens a local path with a choice ("explorer", "default").
using Opener = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
std::expected<std::string, std::string> file_action(runtime::ProfileRuntime& runtime,
                                                    const core::PublicationRef& reference, std::string_view path,
                                                    std::string_view action, const Opener& open);

std::expected<link_commands::TextPreview, std::string> preview_file(runtime::ProfileRuntime& runtime,
                                                                   const core::PublicationRef& reference,
                                                                   std::string_view path);

// One request of the research file read: up to `length` bytes from
// `offset`, of the version `revision` when one is given.
using ChunkRead = std::function<std::expected<runtime::research_file_read::ResearchFileChunk, std::string>(
    std::uint64_t offset, std::uint64_t length, const std::optional<std::string>& revision)>;

// The export after its dialog: the file read in chunks of kChunkBytes, each
// written at once into a temporary file beside `target` (an absolute path),
// then committed over it; on a failure the temporary file is removed.
std::expected<bool, std::string> save_chunks(const ChunkRead& read, const std::filesystem::path& target);

// True when saved, false when the user cancelled the dialog.
std::expected<bool, std::string> export_file(runtime::ProfileRuntime& runtime, window::Dialogs& dialogs,
                                             const core::PublicationRef& reference, std::string_view path);

// studio_file_info, studio_file_action, studio_publication_preview,
// studio_publication_table and studio_publication_export.
void register_publication_file_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::publication_file_commands
