#pragma once

// Moving the local market-data store to another folder, and finishing or
// refusing a move an earlier run left unfinished. The recorded location
// changes only once every file is copied to the target and verified there and
// the old store has been read again unchanged; before that nothing at the old
// location changes, afterwards only the files the move record lists are
// deleted there, each only while it still has its recorded size and digest.
// For the whole move the record config/market-move.json of the application
// root describes it, so a run that stops anywhere is finished by the next
// attempt.
//
// Every function blocks on file work: run it on a worker thread. The data
// operation permit keeps a move, a pending-move check and the sync job apart;
// "data state" is held only to read and change the status.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::runtime::data_move {

inline constexpr std::string_view kMoveRecordFile = "market-move.json";

inline constexpr std::string_view kWaitForDownload = "请等待行情下载完成后更改位置";
inline constexpr std::string_view kDamagedRecord = "行情移动记录损坏，已有文件已保留";
inline constexpr std::string_view kOtherMovePending = "已有行情移动尚未完成，请先重试原目标位置";
inline constexpr std::string_view kRecordOverlap = "行情移动目录重叠";
inline constexpr std::string_view kUnauthorisedFile = "行情移动记录包含未授权文件";
inline constexpr std::string_view kFoldersNested = "新旧行情目录不能互相包含";
inline constexpr std::string_view kNoSpace = "目标磁盘空间不足，原行情位置已保留";
inline constexpr std::string_view kTargetNotEmpty = "目标行情目录已有其他内容，请选择空目录";
inline constexpr std::string_view kSourceChanged = "原行情文件校验失败，位置未更改";
inline constexpr std::string_view kBadPath = "行情路径无效";
inline constexpr std::string_view kCopyFailed = "无法复制行情文件，请检查磁盘空间";
inline constexpr std::string_view kCopyUnverified = "复制校验失败，原行情位置已保留";
inline constexpr std::string_view kStoreChanged = "复制期间行情内容改变，原位置已保留";
inline constexpr std::string_view kLocationMismatch = "行情位置与移动记录不一致，未修改任何目录";
inline constexpr std::string_view kCleanupPending = "位置已切换，旧副本清理尚未完成；再次更改到此位置可重试：";
inline constexpr std::string_view kOldFileChanged = "旧目录内容已改变，未删除该文件";
inline constexpr std::string_view kOperationRunning = "行情操作正在进行";
inline constexpr std::string_view kMoveUnfinished = "行情移动尚未完成，请在数据设置中重试移动至 ";
inline constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";

// The largest file a pending record may list, and the margin the target's
// disk must have beyond the store's files and its largest file.
inline constexpr std::uint64_t kMaxMoveFileBytes = 67108864;
inline constexpr std::uint64_t kSpaceMargin = 67108864;

// The move record: where the store was (`from`) and goes (`to`), and every
// file of the store at `from` by relative name.
struct Move {
  std::uint32_t schema_version = 0;
  core::MarketLocation from;
  core::MarketLocation to;
  std::map<std::string, DataFile> files;
};

// config/market-move.json of the service's application root.
std::filesystem::path move_record_path(const DataService& service);

// The file work of a copy, so that tests can make any sub-step fail. The
// product uses real_files().
class MoveFiles {
 public:
  virtual ~MoveFiles() = default;
  // Creates a folder with its missing parents.
  virtual std::error_code create_folders(const std::filesystem::path& folder) = 0;
  // Copies the whole content of `source` into the empty `target` with the
  // system's file copy.
  virtual std::error_code copy(const std::filesystem::path& source, platform::File& target) = 0;
  // Flushes a file to the disk.
  virtual std::error_code flush(platform::File& file) = 0;
  // Renames `from` to `to`, replacing a file there.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The bytes free on the disk of `folder` (core's free-space query).
  virtual TextResult<std::uint64_t> free_space(const std::filesystem::path& folder) = 0;
};
MoveFiles& real_files();

// Bytes the target's disk needs for `files`: their sum, the largest once
// more, and the margin; saturating at the largest 64-bit value.
std::uint64_t space_needed(const std::map<std::string, DataFile>& files);

// Whether `name` is "index.json", "objects/<digest>.parquet" or
// "manifests/<digest>.json" (lower-case digests).
bool is_authorised_name(std::string_view name);

// The record's JSON text: indented, two spaces, no line end at the end.
TextResult<std::string> record_text(const Move& move);
// The strict reader: all four fields, none unknown or repeated, also in
// `from` and `to`. Any fault is kDamagedRecord.
TextResult<Move> read_record_text(std::string_view text);
// Reads `path` through the source-file reader and parses it strictly.
TextResult<Move> read_move_record(const std::filesystem::path& path);
// The atomic write of the record to `path` (no link on the way, ".tmp" and
// six characters in the canonical parent, flushed, renamed over it).
TextResult<> write_move_record(const std::filesystem::path& path, const Move& move);

// Whether a pending record may be worked on with `target`: its version, its
// target, both locations against the application identity, their overlap and
// every listed file. An old folder that is gone after the switch is not
// checked (its files are gone with it); one with another identity is.
TextResult<> check_move_record(const Move& move, DataService& service, const std::filesystem::path& target);

// Copies every listed file that does not already verify at the target.
TextResult<> copy_files(const Move& move, MoveFiles& files = real_files());

// Deletes at `from` every listed file that still verifies; stops at one that
// does not. Folders, identity files and unlisted files stay.
TextResult<> clean_old_copy(const Move& move);

// The whole move to `target`; `program_folder` holds the running executable.
TextResult<> move_location(DataService& service, const std::filesystem::path& target,
                           const std::filesystem::path& program_folder);
TextResult<> move_location(DataService& service, const std::filesystem::path& target,
                           const std::filesystem::path& program_folder, MoveFiles& files);

// The pending-move check of the data jobs: success without a record; a
// switched move is finished (old copy cleaned, record removed); an unswitched
// one is refused naming its target. The status is not touched.
TextResult<> resume_pending_move(DataService& service);

}  // namespace kestrova::runtime::data_move

template <>
struct kestrova::base::json::Describe<kestrova::runtime::data_move::Move> {
  using T = kestrova::runtime::data_move::Move;
  static constexpr std::string_view name = "Move";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version), field("from", &T::from),
                                            field("to", &T::to), field("files", &T::files)};
};
