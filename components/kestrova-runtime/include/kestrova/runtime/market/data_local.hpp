#pragma once

// The data service built from what is on disk at start-up, the automatic-sync
// setting (config/data-sync.json of the application root: `true` or `false`,
// missing means on) and the refresh of the status's local part. All file work
// blocks the calling thread; only the final status update takes "data state".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::runtime::data_local {

inline constexpr std::string_view kSyncSettingsFile = "data-sync.json";
inline constexpr std::string_view kObjectsNotOpened = "无法打开数据目录";
inline constexpr std::string_view kDownloadsNotOpened = "无法打开下载目录";
inline constexpr std::string_view kSyncSettingsUnreadable = "无法读取同步设置";
inline constexpr std::string_view kSyncSettingsDamaged = "同步设置损坏";

// The lowercase SHA-256 of the client's configured base address text, or of
// "unconfigured" when no usable service is configured.
std::string selection_key(const account::AccountClient& client);

// Opens the service: the root's application identity, the market location,
// objects/ and downloads/ created, the start-up check, the resume clean-up
// (its failure only shown in `error`), `auto_sync` from data-sync.json.
TextResult<std::shared_ptr<DataService>> open_service(const std::filesystem::path& application_root,
                                                      const account::AccountClient& client,
                                                      DataSettings settings = {});

// open_service with a copy of the client; a failure gives a degraded service
// (its text in `error`, nothing installed, every flag false) and never fails.
std::shared_ptr<DataService> init(const std::filesystem::path& application_root, const account::AccountClient& client,
                                  DataSettings settings = {});

// Writes the flag to data-sync.json, then sets `auto_sync`; a failed write
// leaves the status alone.
TextResult<> set_auto_sync(DataService& service, bool enabled);

// Reads the location and runs the start-up check again; copies
// initial_ready, location, local_daily_date, installed (and an error) into the
// status. A failure sets initial_ready false and error to its text.
TextResult<> refresh(DataService& service);

}  // namespace kestrova::runtime::data_local
