#pragma once

// The index and manifests of the local market-data store, their readers, the
// clean-up that deletes what no selection references, and the read-only
// inspections (start-up check, file map, export). Readers never repair or
// delete: a store they cannot account for is refused, its files kept.
// Everything blocks on file work and takes no lock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::data_index {

inline constexpr std::string_view kIndexUntestable = "无法读取行情索引";
inline constexpr std::string_view kIndexDamaged = "行情索引已损坏，请保留目录并联系支持";
inline constexpr std::string_view kIndexUnsupported = "行情索引格式不受支持，已有文件已保留";
inline constexpr std::string_view kReadyMismatch = "行情就绪记录与当前索引不一致";
inline constexpr std::string_view kIndexMissing = "行情索引缺失，已有清单和文件已保留";
inline constexpr std::string_view kManifestsUnlisted = "无法读取行情清单";
inline constexpr std::string_view kManifestUnreadable = "当前行情清单缺失或不可读";
inline constexpr std::string_view kManifestMismatch = "当前行情清单校验失败";
inline constexpr std::string_view kManifestInvalid = "当前行情清单格式无效";
inline constexpr std::string_view kLocalIncomplete = "本机行情文件不完整，请重新下载修复";
inline constexpr std::string_view kFileMapMismatch = "当前行情文件缺失或校验失败，位置未更改";

inline constexpr std::string_view kDailyBarsDataset = "raw/market/bars_1d_equity";

// schema_version 1, no selection, no ready key.
Index empty_index();
// The written form: compact, members in order, selections and ready keys ascending.
std::string index_text(const Index& index);
// The read form with its checks (object or 2-3 values, schema 1, digests,
// ready keys among the selections); "行情索引已损坏，请保留目录并联系支持" for
// anything that does not read.
TextResult<Index> read_index(std::string_view text);

// root/index.json checked, or the empty index for a store that never
// activated (no index.json and no entry in manifests/); nothing is written.
TextResult<Index> load(const std::filesystem::path& root);
// manifests/<digest>.json read, its bytes hashed against the name, parsed and
// validated.
TextResult<DataPlan> load_manifest(const std::filesystem::path& root, std::string_view digest);

// The greatest `end` (byte order) of the daily equity bars' dates in the
// plans; absent when none has them.
std::optional<std::string> latest_daily_date(const std::vector<DataPlan>& plans);

// Deletes the objects and manifests no selection references, then
// downloads/pending.json (a missing one is fine) and downloads/cleanup.json
// (a missing one fails). Leaves alone every name that is not a digest text
// with exactly the extension.
TextResult<> clean_up(const std::filesystem::path& root, data_store::StoreFiles& files = data_store::real_files());
// The clean-up when downloads/cleanup.json says one is owed; else nothing.
TextResult<> resume_clean_up(const std::filesystem::path& root,
                             data_store::StoreFiles& files = data_store::real_files());

// The start-up check of one profile: what it has installed and whether the
// files are there with their sizes (no content read). `location` is `root`;
// the members the data service owns (auto_sync, catalog, running, the
// counters, the preview) are left at their defaults.
TextResult<DataServiceStatus> check_local(const std::filesystem::path& root, std::string_view selection_key);

// Every file the store needs, by relative path ("objects/...", "manifests/...",
// "index.json"), each object verified by its full SHA-256.
using FileMap = std::map<std::string, DataFile>;
TextResult<FileMap> file_map(const std::filesystem::path& root);
// The DataFile of a file's bytes (empty partition, no dates), read through
// the source-file reader.
TextResult<DataFile> file_entry(const std::filesystem::path& root, std::string_view relative);

// {"id": manifest digest, "plan": the plan as a free value} of the key's
// selection; absent without one.
TextResult<std::optional<nlohmann::json>> build(const std::filesystem::path& root, std::string_view selection_key);

}  // namespace kestrova::runtime::data_index
