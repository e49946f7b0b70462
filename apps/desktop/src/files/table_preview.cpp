/*
 * Produces one page of a table, read here for CSV and TSV files and by the research service for
 * Parquet. The link command resolves its path, then calls load_page on a worker, and load_page
 * chooses the reader by extension. A publication's file takes the same route once it has a local
 * path, and otherwise the service pages it. For a local page, one CSV reader takes the header from
 * the start of the file and a second takes the rows from the cursor's offset. The file's revision
 * is taken before and after, and the page is returned only if the two agree.
 */
#include "files/table_preview.hpp"

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "files/link_commands.hpp"
#include "kestrova/base/json_object.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "studio/publication_file_commands.hpp"

namespace kestrova::desktop::table_preview {

namespace fs = std::filesystem;

namespace {

// A CSV reader over a window of an open file from its current position:
// double-quote quoting with doubled quotes, records ended by CR, LF or
// CR LF outside quotes, empty lines skipped, a UTF-8 mark at the very start
// skipped (and counted), strict field counts, fields checked as UTF-8.
class TableCsvReader {
 public:
  // Keeps a reference, so the file must outlive the reader. It reads ahead in blocks, which leaves
  // the file's own position beyond position(); seek before starting another reader on the same
  // file.
  TableCsvReader(platform::File& file, char delimiter, std::uint64_t window)
      : file_(file), delimiter_(delimiter), remaining_(window) {}

  // True with a record in `fields`, false at the end of the input.
  std::expected<bool, std::string> next(std::vector<std::string>& fields) {
    // Also makes a vector the caller has moved from usable again.
    fields.clear();
    if (!started_) {
      started_ = true;
      // Fills the buffer before the mark is looked for. An empty file leaves it empty, and the
      // size test below then fails.
      if (!fill()) return std::unexpected(std::move(failure_));
      if (buffer_.size() - at_ >= 3 && buffer_.compare(at_, 3, "\xEF\xBB\xBF") == 0) {
        at_ += 3;
        // The mark counts as consumed so that position() stays a true distance from the start: a
        // mark followed by "a,b\n" gives 3 + 4 = 7.
        consumed_ += 3;
      }
    }
    int c = peek();
    while (c == '\r' || c == '\n') {
      advance();
      c = peek();
    }
    // peek() returns kEnd both at the end of input and after a failed read; only failure_ tells
    // them apart.
    if (c == kEnd) return failure_.empty() ? std::expected<bool, std::string>(false) : std::unexpected(failure_);
    std::string field;
    bool at_field_start = true;
    while (true) {
      c = peek();
      // A last record without a line end still counts, so "a," at the end gives "a" and an empty
      // field. The end of the window looks the same as the end of the file here, which is why
      // table_csv_page checks the position.
      if (c == kEnd) {
        if (!failure_.empty()) return std::unexpected(failure_);
        fields.push_back(std::move(field));
        break;
      }
      // A quote opens quoting only as the first byte of a field; in ab"c it is an ordinary byte.
      // Text after the closing quote is appended, so "ab"c reads as abc.
      if (at_field_start && c == '"') {
        advance();
        at_field_start = false;
        while (true) {
          c = peek();
          // The outer loop meets the same end again and finishes the record or reports the
          // failure.
          if (c == kEnd) break;
          advance();
          if (c == '"') {
            // A second quote straight after the first stands for one literal quote: "a""b" reads
            // as a"b. Any other byte means that the quoted part is over.
            if (peek() != '"') break;
            advance();
          }
          field.push_back(static_cast<char>(c));
        }
        continue;
      }
      at_field_start = false;
      if (c == delimiter_) {
        advance();
        fields.push_back(std::move(field));
        // A moved-from string has unspecified contents, so it is cleared before reuse.
        field.clear();
        at_field_start = true;
        continue;
      }
      if (c == '\r' || c == '\n') {
        advance();
        // Takes both bytes of CR LF, so that position() falls after the whole line end.
        if (c == '\r' && peek() == '\n') advance();
        fields.push_back(std::move(field));
        break;
      }
      field.push_back(static_cast<char>(c));
      advance();
    }
    // Looking for the LF after a CR may need a new block, so a read can fail even when the record
    // is already complete.
    if (!failure_.empty()) return std::unexpected(failure_);
    // Counted from this reader's start, so the record numbers in its messages are relative to that
    // point and not to the file.
    ++records_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Checked on whole fields, because a block boundary may split a multi-byte character.
      if (!base::is_valid_utf8(fields[i])) {
        return std::unexpected("第 " + std::to_string(records_) + " 条记录的第 " + std::to_string(i + 1) +
                               " 个字段不是有效的 UTF-8（字节位置 " + std::to_string(consumed_) + "）");
      }
    }
    // The first record this reader sees sets the count for the rest. Header and rows have separate
    // readers, so table_csv_page compares those two itself.
    if (!expected_fields_) {
      expected_fields_ = fields.size();
    } else if (*expected_fields_ != fields.size()) {
      return std::unexpected("第 " + std::to_string(records_) + " 条记录有 " + std::to_string(fields.size()) +
                             " 个字段，而第一条记录有 " + std::to_string(*expected_fields_) + " 个");
    }
    return true;
  }

  // Bytes consumed from the starting point through the last record's line end.
  std::uint64_t position() const { return consumed_; }

 private:
  // Cannot be mistaken for data, since peek() returns bytes as 0 to 255.
  static constexpr int kEnd = -1;

  // False means a failed read only. At the end of the file or window it returns true with an empty
  // buffer.
  bool fill() {
    if (at_ < buffer_.size()) return true;
    buffer_.clear();
    at_ = 0;
    if (remaining_ == 0) return true;
    // The last block is cut to what remains, so the reader never goes past its window.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReaderBlock, remaining_)));
    auto got = platform::read_some(file_, buffer_.data(), buffer_.size());
    if (!got) {
      buffer_.clear();
      failure_ = "读取失败：" + got.error().message();
      return false;
    }
    buffer_.resize(*got);
    // A read of zero bytes is the end of the file; zeroing the remainder prevents further reads.
    remaining_ = *got == 0 ? 0 : remaining_ - *got;
    return true;
  }
  int peek() {
    if (at_ == buffer_.size() && (!fill() || buffer_.empty())) return kEnd;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  // Does no bounds check: call it only after peek() has returned a byte.
  void advance() {
    ++at_;
    ++consumed_;
  }

  platform::File& file_;
  char delimiter_;
  // Bytes of the window not yet read from the file; those waiting in buffer_ are already deducted.
  std::uint64_t remaining_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t records_ = 0;
  bool started_ = false;
  std::optional<std::size_t> expected_fields_;
  // Not reset by a later successful read, so a record during which any read failed is still
  // refused.
  std::string failure_;
};

// The extension by the usual rule, lower-cased; empty when none.
std::string table_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".csv" has none, while "a.b.csv" gives
  // "csv".
  if (dot == std::string::npos || dot == 0) return {};
  const std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return {};
  return base::to_lower_full(extension);
}

std::expected<TablePage, std::string> table_page_of(const std::expected<nlohmann::json, std::string>& reply) {
  if (!reply) return std::unexpected(reply.error());
  auto page = base::json::from_value<TablePage>(*reply);
  if (!page) return std::unexpected(page.error().message);
  return std::move(*page);
}

// The header is read again for every page, since each page carries it and its rows are checked
// against it.
std::expected<TablePage, std::string> table_csv_page(const fs::path& path, const std::optional<TableCursor>& cursor,
                                                     char delimiter, const std::function<void()>& after_open) {
  // 4. Only a regular file is opened (a folder would open for reading here,
  // a FIFO would block).
  auto opened = platform::File::open_regular(path);
  if (!opened) return std::unexpected(std::string(kCannotOpen));
  platform::File& file = *opened;
  if (after_open) after_open();
  // 5.
  auto before = file_revision(file, path);
  if (!before) return std::unexpected(std::move(before.error()));
  // 7.
  if (cursor && (cursor->revision != before->revision || cursor->offset > before->length || cursor->row == 0)) {
    // Rows count from 1, so no cursor made below has row 0, and its offset is always less than the
    // length.
    return std::unexpected(std::string(kChanged));
  }
  // 8.
  TablePage page;
  std::vector<std::string> record;
  std::uint64_t header_end = 0;
  {
    TableCsvReader header(file, delimiter, kReaderWindow);
    auto read = header.next(record);
    if (!read) return std::unexpected(csv_error_text(read.error()));
    // An empty file leaves the headers empty and ends as a page with no rows and no next cursor.
    if (*read) page.headers = std::move(record);
    header_end = header.position();
  }
  // A header that reaches the window's end may have been cut there, so it is refused rather than
  // shown in part.
  if (header_end >= kReaderWindow || page.headers.size() > kMaxHeaderFields) {
    return std::unexpected(std::string(kHeaderTooLarge));
  }
  // 9.
  const std::uint64_t offset = cursor ? cursor->offset : header_end;
  page.start = cursor ? cursor->row : 1;
  // Needed even for the first page, because the header's reader has read ahead of header_end.
  if (!file.seek(offset)) return std::unexpected(std::string(kCannotSeek));
  // 10.
  TableCsvReader rows(file, delimiter, kReaderWindow);
  // The count is tested before each read, so the position stays right behind the last row taken.
  while (page.rows.size() < kPageRows) {
    auto read = rows.next(record);
    if (!read) return std::unexpected(csv_error_text(read.error()));
    if (!*read) break;
    // A record touching the window's end may be cut, unless the window covers the rest of the
    // file. With offset 1000 and length 5000000 the window stops at 4195304, so a record that
    // reaches it fails the page.
    if (offset + kReaderWindow < before->length && rows.position() >= kReaderWindow) {
      return std::unexpected(std::string(kPageTooLarge));
    }
    if (record.size() != page.headers.size()) return std::unexpected(std::string(kFieldCountMismatch));
    page.rows.push_back(std::move(record));
  }
  // 11.
  const std::uint64_t next = offset + rows.position();
  // With a 4-byte header and 100 rows of 4 bytes, the next page is at offset 404, row 101; if the
  // length is 404 there is none. Blank lines after the last row still give a cursor, and its page
  // has no rows.
  if (next < before->length) page.next = TableCursor{next, page.start + page.rows.size(), before->revision};
  // 12.
  auto after = file_revision(file, path);
  if (!after) return std::unexpected(std::move(after.error()));
  // Must follow the last read, or a change made while the rows were being read would go unnoticed.
  if (after->revision != before->revision) return std::unexpected(std::string(kChanged));
  return page;
}

base::Awaitable<shell::CommandAnswer> table_link_preview(shell::CommandCall& call) {
  auto thread = call.optional_text("thread");
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  auto workspace = call.text("workspace");
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto path = call.text("path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<TableCursor> cursor;
  const auto& json = call.payload().json;
  // A missing cursor and a null one both ask for the first page; only another value has to parse
  // as a cursor.
  if (auto found = json.find("cursor"); found != json.end() && !found->is_null()) {
    auto read = call.record<TableCursor>("cursor");
    if (!read) co_return std::unexpected(std::move(read.error()));
    cursor = std::move(*read);
  }
  auto resolved = link_commands::resolve_path(call.runtime(), *thread, *workspace, *path);
  if (!resolved) co_return commands::frame::failure(std::move(resolved.error()));
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*resolved),
                            cursor = std::move(cursor)](std::optional<runtime::ProfileLease>& lease) -> shell::CommandAnswer {
    return commands::frame::answer(load_page(lease->runtime(), path, cursor));
  };
  // Reading the table blocks, so it runs on a worker, which hands the work the lease that gives it
  // the runtime.
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

std::string csv_error_text(std::string_view description) {
  return "无法解析 UTF-8 CSV 表格：" + std::string(description);
}

std::expected<FileRevision, std::string> file_revision(const platform::File& file, const fs::path& path) {
  auto info = platform::file_info(file);
  if (!info) return std::unexpected(std::string(kInfoUnreadable));
  // Looks at the path's own entry without following a link. A path that has vanished gets the same
  // answer as a link or a folder.
  auto own = platform::path_info(path, false);
  if (info->type == fs::file_type::directory || !own || own->type == fs::file_type::symlink) {
    return std::unexpected(std::string(kNotRegular));
  }
  return FileRevision{info->size, std::to_string(info->size) + ":" + std::to_string(info->windows_file_time())};
}

std::expected<TablePage, std::string> local_page(const fs::path& path, const std::optional<TableCursor>& cursor,
                                                 const std::function<void()>& after_open) {
  const std::string extension = table_extension(path);
  // The extension is already lower-cased, so "Table.CSV" is accepted.
  if (extension != "csv" && extension != "tsv") return std::unexpected(std::string(kUnsupportedFormat));
  return table_csv_page(path, cursor, extension == "tsv" ? '\t' : ',', after_open);
}

std::expected<TablePage, std::string> load_page(runtime::ProfileRuntime& runtime, const fs::path& path,
                                                const std::optional<TableCursor>& cursor) {
  const std::string extension = table_extension(path);
  if (extension == "parquet") {
    const nlohmann::json args = base::json::written_object(
        {{"path", link_commands::path_text(path)},
         {"cursor", cursor ? base::json::to_written_value(*cursor) : nlohmann::json(nullptr)}});
    return table_page_of(runtime::research_execution::execute(runtime, "local_table_preview", args));
  }
  // Every other extension goes here too, and local_page refuses those it does not know.
  return local_page(path, cursor);
}

std::expected<TablePage, std::string> publication_page(runtime::ProfileRuntime& runtime,
                                                       const core::PublicationRef& reference, std::string_view path,
                                                       const std::optional<TableCursor>& cursor) {
  auto located = publication_file_commands::resolve_file(runtime, reference, path);
  if (!located) return std::unexpected(std::move(located.error()));
  // Success holds an optional: with a path the file is read like any other table, and without one
  // the service pages it.
  if (*located) return load_page(runtime, **located, cursor);
  return service_page(runtime, reference, path, cursor);
}

std::expected<TablePage, std::string> service_page(runtime::ProfileRuntime& runtime,
                                                   const core::PublicationRef& reference, std::string_view path,
                                                   const std::optional<TableCursor>& cursor) {
  const nlohmann::json args =
      base::json::written_object({{"reference", base::json::to_written_value(reference)},
                                  {"path", std::string(path)},
                                  {"cursor", cursor ? base::json::to_written_value(*cursor) : nlohmann::json(nullptr)}});
  auto page = table_page_of(runtime::research_execution::execute(runtime, "table_preview", args));
  if (!page) return page;
  // Overwrites the service's number: a cursor with row 101 makes the page start at 101.
  page->start = cursor ? cursor->row : 1;
  return page;
}

void register_table_commands(shell::CommandRegistry& registry) {
  registry.add_async("link_table_preview", table_link_preview);
}

}  // namespace kestrova::desktop::table_preview
