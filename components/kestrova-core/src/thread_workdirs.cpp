/*
 * Works out folders and file paths from where the database and the attachments are kept, and
 * checks a share sample against fixed values. assign_thread_workdir has a short directory
 * allocated below the folder that database_folder finds and stores its relative path, which
 * thread_workdir reads back. artifact_snapshot_path and check_synthetic_share_sample work on their
 * own and share no state with these.
 */
#include <kestrova/core/thread_workdirs.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/storage/short_directories.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace kestrova::core {
namespace {

struct Observation {
  std::string_view date;
  std::uint64_t shares;
};

// The rows are compared by index, so their order is part of the sample. Six observations span five
// changes, the first being 1020000 - 1000000 = 20000.
constexpr std::array<Observation, 6> kSampleRows{{
    {"2026-08-31", 1000000},
    {"2026-09-01", 1020000},
    {"2026-09-02", 1030000},
    {"2026-09-03", 1060000},
    {"2026-09-04", 1080000},
    {"2026-09-07", 1100000},
}};

}  // namespace

StoreResult<std::filesystem::path> database_folder(Connection& connection) {
  const char* file_name = sqlite3_db_filename(connection.handle(), "main");
  // The null test must come first, as the text check needs a real string.
  if (file_name == nullptr || !base::is_valid_utf8(file_name)) {
    return std::unexpected(StoreError::message("对话数据库缺少持久路径"));
  }
  // An in-memory or temporary database has an empty name, and so no folder.
  std::filesystem::path folder = std::filesystem::path(file_name).parent_path();
  if (folder.empty()) return std::unexpected(StoreError::message(kConversationDirInvalidMessage));
  return folder;
}

// The stored path is relative to the database's folder, so it still fits when that folder is moved
// as a whole.
StoreResult<void> assign_thread_workdir(Connection& connection, std::string_view thread_id) {
  auto database = database_folder(connection);
  if (!database) return std::unexpected(std::move(database.error()));
  const std::filesystem::path& folder = *database;

  auto allocated =
      storage_paths::allocate_short_directory(folder / kConversationsFolder, thread_id);
  if (!allocated) return std::unexpected(StoreError::message(allocated.error()));

  // This compares the path texts without touching the disk. For the folder /d, /d/x/ab gives x/ab,
  // while /e/ab gives ../e/ab and is refused. The empty test guards the look at the first element.
  const std::filesystem::path relative = allocated->lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") {
    return std::unexpected(StoreError::message("对话目录越界"));
  }
  std::string text = relative.generic_string();
  // Outside Windows a backslash is an ordinary character that generic_string keeps, so it is
  // replaced here to store one form of separator.
  std::replace(text.begin(), text.end(), '\\', '/');

  auto inserted = connection.execute("INSERT INTO thread_workdirs VALUES(?1,?2)", thread_id, text);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Loading the thread first separates two cases: an unknown thread is an error, while a known one
// without a stored path gives an empty optional.
StoreResult<std::optional<std::string>> thread_workdir(Connection& connection,
                                                       std::string_view thread_id) {
  if (auto thread = load_thread(connection, thread_id); !thread) {
    return std::unexpected(std::move(thread.error()));
  }
  return connection.query_optional("SELECT path FROM thread_workdirs WHERE thread_id=?1",
                                   [](const Row& row) { return row.text(0); }, thread_id);
}

// Builds the path without checking that the file exists. A hyphenated UUID holds no separators or
// dots, so the name cannot lead out of the directory.
StoreResult<std::filesystem::path> artifact_snapshot_path(Store& store,
                                                          std::string_view artifact_id) {
  if (!base::is_hyphenated_uuid(artifact_id)) {
    return std::unexpected(StoreError::message("数据快照标识无效"));
  }
  const std::filesystem::path& directory = store.attachments_dir();
  // The directory's own attributes: a link there is not followed.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(directory, error);
  // A missing directory can come back as a status with no error set, so it is turned into one and
  // both cases leave by the same return.
  if (!error && !std::filesystem::exists(status)) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return std::unexpected(StoreError::io(error));
  if (std::filesystem::is_symlink(status)) {
    return std::unexpected(StoreError::message("数据快照目录不能为链接"));
  }
  return directory / (std::string(artifact_id) + ".json");
}

TextResult<> check_synthetic_share_sample(const ShareSnapshot& snapshot) {
  if (snapshot.schema != "etf_shares.v1" || snapshot.dataset != "fixture/etf_shares_v1" ||
      snapshot.symbol != "MOCK_ETF" || !snapshot.synthetic || snapshot.unit != "shares" ||
      snapshot.window != 5 || snapshot.rows.size() != kSampleRows.size()) {
    return std::unexpected("当前仅支持 etf_shares.v1 的 5 日合成份额样本（6 条观察值，单位份）");
  }
  // The row counts were found equal above, which keeps the index within both lists.
  for (std::size_t i = 0; i < kSampleRows.size(); ++i) {
    if (snapshot.rows[i].date != kSampleRows[i].date ||
        snapshot.rows[i].shares != kSampleRows[i].shares) {
      return std::unexpected("合成样本与固定版本不一致，拒绝登记");
    }
  }
  return {};
}

}  // namespace kestrova::core
