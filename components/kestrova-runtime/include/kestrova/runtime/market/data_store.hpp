#pragma once

// The local market-data store under the market-data root:
//   index.json                  the Index (data_index)
//   manifests/<digest>.json     one DataPlan's compact text, named by its SHA-256
//   objects/<sha256>.parquet    one data object, named by its content's SHA-256
//   downloads/cleanup.json      "true" while a clean-up is owed
//   downloads/pending.json      the plan being downloaded
// Objects and manifests are never changed in place: they are added by a
// rename and deleted only by the clean-up. Every operation here blocks on file
// work, takes no lock and keeps no state; keeping writers apart is the data
// service's permit and its location gate.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::runtime::data_store {

inline constexpr std::string_view kBadDigest = "数据文件身份无效";
inline constexpr std::string_view kUnreadableObject = "无法读取本机数据";
inline constexpr std::string_view kUnreadableSize = "无法读取文件大小";
inline constexpr std::string_view kUnverifiableObject = "无法校验本机数据";
inline constexpr std::string_view kNewObjectsBad = "新数据文件缺失或校验失败，保留当前版本";
inline constexpr std::string_view kUnrecordable = "无法记录数据版本";
inline constexpr std::string_view kBadDataFolder = "数据目录无效";
inline constexpr std::string_view kFolderNotCreated = "无法创建数据目录";
inline constexpr std::string_view kRecordNotCreated = "无法创建数据记录";
inline constexpr std::string_view kRecordNotSaved = "无法保存数据记录";
inline constexpr std::string_view kNotSwitched = "无法切换数据版本";
inline constexpr std::string_view kPendingNotCleaned = "新版本已启用，但下载记录清理失败，请重新检查并同步";
inline constexpr std::string_view kOldNotCleaned = "新版本已启用，但旧数据清理失败，请重新检查并同步";
// Plan validation.
inline constexpr std::string_view kDatasetsMismatch = "数据集清单与请求不一致";
inline constexpr std::string_view kBadFileSize = "数据文件大小无效";

inline constexpr std::size_t kMaxDatasets = 64;
inline constexpr std::uint64_t kMaxObjectBytes = 67108864;
// A manifest must stay readable by the source-file reader.
inline constexpr std::size_t kMaxManifestBytes = 33554432;

inline constexpr std::string_view kIndexFile = "index.json";
inline constexpr std::string_view kManifestsFolder = "manifests";
inline constexpr std::string_view kObjectsFolder = "objects";
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kCleanupMarker = "downloads/cleanup.json";
inline constexpr std::string_view kPendingRecord = "downloads/pending.json";

// Whether `text` is exactly 64 characters of 0-9 and a-f.
bool is_digest(std::string_view text);
// "数据文件身份无效" for anything but a digest text.
TextResult<> check_digest(std::string_view text);

// The rules every plan passes, in this order, the first broken one failing:
// a digest release id; 1 to 64 datasets ("数据目录无效"); some dataset with
// files ("数据目录无效"); the datasets and the request's ids one to one
// ("数据集清单与请求不一致"); per dataset its manifest digest, then per file
// its digest and a size of 1 to 67108864 ("数据文件大小无效").
TextResult<> validate_plan(const DataPlan& plan);

// root/objects/<digest>.parquet; nothing on disk is looked at.
TextResult<std::filesystem::path> object_path(const std::filesystem::path& root, std::string_view digest);

// Whether the regular file at `path` holds exactly `file`'s object: its size,
// then its SHA-256 read 65536 bytes at a time. A link on the way is the link
// check's error, not false.
TextResult<bool> verify_object(const std::filesystem::path& path, const DataFile& file);

// Whether an object's bytes may be fetched from `url`: https on port 443, no
// user or password, no fragment, and either a host on the object-storage
// suffix (at a label boundary) or the dataset host with the path
// "/objects/<digest>.parquet".
bool object_url_allowed(const base::Url& url, std::string_view digest, const ObjectHosts& hosts);

// The store's writes and deletions, so that tests can make one of them fail.
// The product uses real_files().
class StoreFiles {
 public:
  virtual ~StoreFiles() = default;
  // The atomic record write of `bytes` to `target` (its folders created):
  // ".tmp" and 6 random characters beside it, flushed, renamed over it.
  virtual TextResult<> write_record(const std::filesystem::path& target, std::string_view bytes) = 0;
  // Deletes one file (not a folder); a missing file is std::errc::no_such_file_or_directory.
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
};
StoreFiles& real_files();

// The atomic record write of a value's compact text (no line end).
TextResult<> write_record(const std::filesystem::path& target, const Index& index, StoreFiles& files = real_files());
TextResult<> write_record(const std::filesystem::path& target, const DataPlan& plan, StoreFiles& files = real_files());
TextResult<> write_record(const std::filesystem::path& target, bool flag, StoreFiles& files = real_files());

// The compact text of a plan, the bytes a manifest holds and its digest
// names; "无法记录数据版本" beyond the manifest limit.
TextResult<std::string> manifest_text(const DataPlan& plan);

// Makes a fully downloaded plan the selected version of `selection_key`:
// check_activation, then activate_checked. `status` is the caller's status,
// replaced only once the new index is written.
TextResult<> activate(const std::filesystem::path& root, std::string_view selection_key, DataServiceStatus& status,
                      const DataPlan& plan, StoreFiles& files = real_files());

// The first part of the activation, which reads and hashes every object of
// the plan and so runs without "data state" held (the permit keeps writers
// out): the key's and the plan's checks, then every object verified
// ("新数据文件缺失或校验失败，保留当前版本").
TextResult<> check_activation(const std::filesystem::path& root, std::string_view selection_key,
                              const DataPlan& plan);

// The rest, run with "data state" held: the plan's compact text; the clean-up
// marker; the index loaded (the empty one written when there is none); the
// manifest written; the index switched and written; `status` replaced
// (installed, local_daily_date, error cleared, initial_ready, phase "ready");
// the clean-up, whose failure leaves the new version active.
TextResult<> activate_checked(const std::filesystem::path& root, std::string_view selection_key,
                              DataServiceStatus& status, const DataPlan& plan, StoreFiles& files = real_files());

}  // namespace kestrova::runtime::data_store
