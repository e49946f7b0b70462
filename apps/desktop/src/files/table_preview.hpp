#pragma once

// Tables of a conversation, one page at a time: comma- and tab-separated
// files read here with the CSV reader, Parquet files read by the research
// service ("local_table_preview"). A page is addressed by the byte offset of
// its first row, so a later page costs about as much as the first; its
// cursor carries the file's revision (length and last-write time), and a
// file that changes while a page is read fails that page.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/publication_ref.hpp"
#include "kestrova/platform/files.hpp"
#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::table_preview {

inline constexpr std::size_t kPageRows = 100;
// The window each reader sees from its starting point.
inline constexpr std::uint64_t kReaderWindow = 4194304;
inline constexpr std::size_t kMaxHeaderFields = 256;
inline constexpr std::size_t kReaderBlock = 8192;

inline constexpr std::string_view kUnsupportedFormat = "不支持此表格格式";
inline constexpr std::string_view kCannotOpen = "表格文件无法打开";
inline constexpr std::string_view kInfoUnreadable = "无法读取表格信息";
inline constexpr std::string_view kNotRegular = "请选择普通 CSV 文件";
inline constexpr std::string_view kChanged = "文件已改变，请重新载入表格";
inline constexpr std::string_view kHeaderTooLarge = "表头过大，请在系统默认程序中打开";
inline constexpr std::string_view kCannotSeek = "无法定位表格页";
inline constexpr std::string_view kPageTooLarge = "单页内容过大，请在系统默认程序中打开";
inline constexpr std::string_view kFieldCountMismatch = "CSV 行列数不一致，请查看源码检查文件";

struct TableCursor {
  std::uint64_t offset = 0;
  std::uint64_t row = 0;
  std::string revision;
};

struct TablePage {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::uint64_t start = 1;
  std::optional<TableCursor> next;
};

struct FileRevision {
  std::uint64_t length = 0;
  std::string revision;
};

// "无法解析 UTF-8 CSV 表格：" and the reader's description.
std::string csv_error_text(std::string_view description);

// The length and revision ("<length>:<Windows file time>") of the open
// `file`, from the open file itself; `path`, the table's path, is tested only
// for being a link.
std::expected<FileRevision, std::string> file_revision(const platform::File& file, const std::filesystem::path& path);

// The page of a comma- or tab-separated file read here (the delimiter by
// the extension), without the research service. `after_open` runs once the
// file is open, before anything is read (tests change the file there).
std::expected<TablePage, std::string> local_page(const std::filesystem::path& path,
                                                 const std::optional<TableCursor>& cursor,
                                                 const std::function<void()>& after_open = {});

// The page at `cursor` (none: the first page) of the table at `path`.
std::expected<TablePage, std::string> load_page(runtime::ProfileRuntime& runtime, const std::filesystem::path& path,
                                                const std::optional<TableCursor>& cursor);

// The page of a publication's table file: where the research service gives
// the file's local path, load_page of that path; where it does not support
// locating files, service_page.
std::expected<TablePage, std::string> publication_page(runtime::ProfileRuntime& runtime,
                                                       const core::PublicationRef& reference, std::string_view path,
                                                       const std::optional<TableCursor>& cursor);

// The page as the research service pages the publication's file itself
// ("table_preview"). Its cursors carry the number of their page's first row
// as local cursors do, so the page starts at the cursor's `row` (1 without a
// cursor), whatever start the service wrote.
std::expected<TablePage, std::string> service_page(runtime::ProfileRuntime& runtime,
                                                   const core::PublicationRef& reference, std::string_view path,
                                                   const std::optional<TableCursor>& cursor);

// link_table_preview.
void register_table_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::table_preview

template <>
struct kestrova::base::json::Describe<kestrova::desktop::table_preview::TableCursor> {
  using Record = kestrova::desktop::table_preview::TableCursor;
  static constexpr std::string_view name = "TableCursor";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("offset", &Record::offset),
      field("row", &Record::row),
      field("revision", &Record::revision),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::table_preview::TablePage> {
  using Record = kestrova::desktop::table_preview::TablePage;
  static constexpr std::string_view name = "TablePage";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("headers", &Record::headers),
      field("rows", &Record::rows),
      field("start", &Record::start),
      field("next", &Record::next),
  };
};
