#pragma once

// The uninstall: the removal of one installation's program files and registry records and, at the
// user's choice, either the caches and temporary areas of its data root only or all of its data,
// its registered market-data locations and its stored product credentials. Progress is kept in the
// recovery record (removal.hpp), so that an interrupted run is finished by the next one with the
// same choice; every repeated step removes only what is still there.
//
// Only what a record proves to be the installation's own and unchanged goes: listed files while
// their size and digest match, folders when empty, data folders after their identity matched.
// Everything else stays and is reported.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/install/removal.hpp"

namespace kestrova::install::uninstall {

using DirectoryRecord = std::map<std::string, std::string>;

inline constexpr std::string_view kManifestDamaged = "行情清单损坏，已保留资料";
inline constexpr std::string_view kManifestNoDatasets = "行情清单缺少数据集";
inline constexpr std::string_view kManifestNoFiles = "行情清单缺少文件";
inline constexpr std::string_view kObjectIdentityInvalid = "行情对象身份无效";
inline constexpr std::string_view kObjectSizeInvalid = "行情对象大小无效";
inline constexpr std::string_view kTransferRecordDamaged = "下载缓存归属记录损坏";
inline constexpr std::string_view kMarketIdentityChanged = "行情目录身份改变，已保留内容";
inline constexpr std::string_view kCacheRecordDamaged = "缓存归属记录损坏，原文件已保留";
inline constexpr std::string_view kCacheAccountMismatch = "缓存与账号归属不一致，原文件已保留";

inline constexpr std::string_view kRemovalRecordDamaged = "卸载恢复记录损坏，请保留目录";
inline constexpr std::string_view kRemovalRecordMismatch = "卸载恢复记录身份不一致";
inline constexpr std::string_view kMarketRootsDamaged = "行情位置登记损坏，请先修复后卸载";
inline constexpr std::string_view kChoiceDiffers = "请按上次卸载选择完成待处理清理";
inline constexpr std::string_view kMarketNotOfRoot = "行情目录不属于本次资料根";
inline constexpr std::string_view kMarketUnavailablePrefix = "行情位置不可用，已保留清理记录。连接磁盘后重试：";
inline constexpr std::string_view kMarketReplaced = "行情目录身份改变，未删除替换后的内容";
inline constexpr std::string_view kApplicationReplaced = "资料目录身份改变，未执行删除";
inline constexpr std::string_view kAccountRecordDamaged = "账号目录归属记录损坏";
inline constexpr std::string_view kAccountFolderMismatch = "账号目录身份不一致";

// ---- the data of a market location and of the data root ---------------------------------------

// The files of a market location L that its trusted manifests name: "objects/<sha256>.parquet" of
// every item of every manifest whose name is the digest of its content (others are passed over, and
// their objects stay) and of "downloads/pending.json", those files themselves, and "index.json" and
// "downloads/cleanup.json" where they are files. Reads no object.
TextResult<files::FileMap> collect_market_files(const std::filesystem::path& location);

// Adds the items of the manifest L/`relative` and the manifest itself to `map`.
TextResult<> read_market_manifest(const std::filesystem::path& location, std::string_view relative,
                                  files::FileMap& map);

// Removes the records of "downloads/transfers" (its directory record, lock and each entry's lease)
// once no transfer folder they name is left; while one is, nothing.
TextResult<> remove_download_transfers(const std::filesystem::path& location);

// Removes the location folder when it holds nothing but its identity files and that identity is
// the location's. Answers whether the folder is kept.
TextResult<bool> remove_market_location(const core::MarketLocation& location, std::string_view instance);

// The ".directories.json" of `folder`; empty when there is none.
TextResult<DirectoryRecord> read_directory_record(const std::filesystem::path& folder);

// Sweeps every account's cache areas of the data root, keeping what the account's release state
// references and what another process holds.
TextResult<> remove_application_data(const std::filesystem::path& application);

// ---- the uninstall ---------------------------------------------------------------------------

// A file or a whole tree; absent is success. No link may lie on the way.
TextResult<> remove_path_tree(const std::filesystem::path& path);

// The state of the program folder's uninstall: the recovery record of an unfinished one, or a new
// state from its install record and the data root's registered market locations.
TextResult<Removal> inspect_uninstall(const std::filesystem::path& program, std::string_view instance);

// Runs the uninstall with `all_data`; answers what it had to leave in place.
TextResult<std::vector<std::string>> run_uninstall(Removal& removal, bool all_data,
                                                   registry_access::Registry& registry);

TextResult<> remove_data_root_contents(const std::filesystem::path& application, const Removal& removal);
TextResult<> finish_data_root_removal(const std::filesystem::path& application);

}  // namespace kestrova::install::uninstall
