#pragma once

// Links to files and folders that a conversation refers to: a link (thread,
// workspace, path) resolved against the thread's or workspace's working
// folder, the file information record the reading pane shows for it, the
// bounded read and the text decoding that every text operation on a linked
// file shares, and the whole-text copy and the text preview.
//
// Every failure is a user text. Nothing is cached: each call resolves, reads
// and decodes afresh. The operations block; the commands run them on the
// worker pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::link_commands {

// How much of a file the copy check reads.
inline constexpr std::uint64_t kCopyCheckBytes = 8192;
// The largest file that still counts as copyable (exactly this size is).
inline constexpr std::uint64_t kCopyLimit = 20971520;
// How much a preview reads.
inline constexpr std::uint64_t kPreviewBytes = 262144;

inline constexpr std::string_view kControlCharacter = "文件路径包含控制字符";
inline constexpr std::string_view kCannotOpen = "文件无法打开";
inline constexpr std::string_view kMetadataUnreadable = "文件信息无法读取";
inline constexpr std::string_view kNotRegular = "请选择普通文件";
inline constexpr std::string_view kReadFailed = "文件读取失败";
inline constexpr std::string_view kUtf16Incomplete = "UTF-16 文件不完整";
inline constexpr std::string_view kUtf16Invalid = "文件编码无法解码";
inline constexpr std::string_view kBinary = "二进制文件不能复制文本内容";
inline constexpr std::string_view kUtf8Invalid = "文件不是可解码的 UTF-8 或 UTF-16 文本";
inline constexpr std::string_view kPrefixUndecodable = "文件编码无法解码或是二进制文件";
inline constexpr std::string_view kPathMissing = "路径不存在或无法访问";
inline constexpr std::string_view kUnsupportedType = "不支持这种文件类型";
inline constexpr std::string_view kTooLargeReason = "文件超过 20 MiB，不能复制全部内容";
inline constexpr std::string_view kTooLargeCopy = "文件超过 20 MiB，未复制截断内容";
inline constexpr std::string_view kNotCopyableFormat = "此文件不是可复制的文本格式";
inline constexpr std::string_view kNotTextFormat = "此文件不是文本格式";
inline constexpr std::string_view kProjectPathReason = "当前研究工程不支持文件路径操作";

// The file information of a linked file. Every key is written, an absent
// optional as null.
struct FileCopyResult {
  std::string path;
  std::string kind = "file";  // "file" or "directory"
  std::uint64_t size = 0;
  std::optional<std::string> copy_reason;
  std::optional<std::string> error;
  std::optional<std::string> path_reason;
};

struct TextPreview {
  FileCopyResult info;
  std::string text;
  bool truncated = false;
};

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Whether the path itself is a symbolic link (examined without following it).
bool is_link(const std::filesystem::path& path);

// The link's file-system path: control characters (U+0000..U+001F,
// U+007F..U+009F) refused first; an absolute path as given; else joined,
// unnormalised, to the working folder of the thread (given and non-empty)
// or the workspace, whose guard texts pass unchanged.
std::expected<std::filesystem::path, std::string> resolve_path(runtime::ProfileRuntime& runtime,
                                                               const std::optional<std::string>& thread,
                                                               std::string_view workspace, std::string_view path);

// The first `limit` bytes of a regular file (all of it when shorter). A
// folder, and anything else that is not a regular file, is refused at the
// open step ("文件无法打开"); a path that is itself a link with "请选择普通文件".
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Strict decoding: a UTF-8 mark dropped, UTF-16 after its mark, else UTF-8
// without zero bytes.
std::expected<std::string, std::string> decode_text(std::string_view bytes);
// A beginning that may be cut: with `truncated`, up to three bytes trimmed
// from the end until it decodes; every failure is the one generic text.
std::expected<std::string, std::string> decode_prefix(std::string_view bytes, bool truncated);

// The record of a path; never fails. Without `check_text` only metadata is
// read and the file is never opened.
FileCopyResult link_info(const std::filesystem::path& path, bool check_text);

std::expected<std::string, std::string> copy_content(const std::filesystem::path& path);
std::expected<TextPreview, std::string> preview(const std::filesystem::path& path);
// The same for content read without a local path (a research project file).
FileCopyResult content_info(std::string_view path, std::string_view content, std::uint64_t size, bool check_text,
                            std::optional<std::string> path_reason);
std::expected<TextPreview, std::string> content_preview(std::string_view path, std::string_view content,
                                                        std::uint64_t size);

// link_info, link_acknowledge_presentation, link_open, link_save_file,
// link_copy_content and link_preview.
void register_link_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::link_commands

template <>
struct kestrova::base::json::Describe<kestrova::desktop::link_commands::FileCopyResult> {
  using Record = kestrova::desktop::link_commands::FileCopyResult;
  static constexpr std::string_view name = "FileCopyResult";
  static constexpr auto fields = std::tuple{
      field("path", &Record::path),
      field("kind", &Record::kind),
      field("size", &Record::size),
      field("copy_reason", &Record::copy_reason),
      field("error", &Record::error),
      field("path_reason", &Record::path_reason),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::link_commands::TextPreview> {
  using Record = kestrova::desktop::link_commands::TextPreview;
  static constexpr std::string_view name = "TextPreview";
  static constexpr auto fields = std::tuple{
      field("info", &Record::info),
      field("text", &Record::text),
      field("truncated", &Record::truncated),
  };
};
