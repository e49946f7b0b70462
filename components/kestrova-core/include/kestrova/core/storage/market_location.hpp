#pragma once

// The market-data location: the current one in config/market.json of the application root, every
// one ever registered in config/market-roots.json (so that uninstalling finds them all), each tied
// to its folder through the folder's own identity of kind "market". These operations lock nothing
// of their own; the identity claims take the storage lock, and the record files are replaced whole.

#include <filesystem>
#include <string_view>

#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::storage_paths {

inline constexpr std::string_view kMarketLocationFile = "market.json";
inline constexpr std::string_view kMarketRootsFile = "market-roots.json";

inline constexpr std::string_view kFoldersOverlapMessage = "程序、资料和行情目录不能互相覆盖；资料内仅允许默认行情子目录";
inline constexpr std::string_view kMarketCoversApplicationMessage = "行情目录不能覆盖应用资料，资料内仅允许默认行情子目录";
inline constexpr std::string_view kDamagedMarketLocationMessage = "行情位置记录损坏，请保留应用资料并检查配置";
inline constexpr std::string_view kForeignMarketLocationMessage = "行情位置记录所属应用或格式不匹配，已有位置已保留";
inline constexpr std::string_view kMarketUnavailablePrefix = "行情目录不可用，请连接原磁盘或修复该位置：";
inline constexpr std::string_view kMarketReplacedMessage = "行情目录身份已改变，未接管替换后的目录";
inline constexpr std::string_view kDamagedMarketRootsMessage = "行情目录登记损坏，位置未更改";

// The program folder, the application root and the market folder must not overlap, except that the
// market folder may be the application root's default "market-data".
TextResult<> validate_market_data_dir(const std::filesystem::path& program, const std::filesystem::path& data,
                                      const std::filesystem::path& market);

// The market folder must not be or contain the application root, nor lie inside it other than as
// its "market-data".
TextResult<> check_market_inside_application(const std::filesystem::path& application,
                                             const std::filesystem::path& market);

// Whether `location` belongs to the application root whose storage id is `application_id`, lies
// where a market folder may, and still names the folder whose identity it recorded.
TextResult<> validate_market_location(const MarketLocation& location, const std::filesystem::path& application,
                                      std::string_view application_id, std::string_view instance);

// Checks the application root's identity, then validates `location` against it.
TextResult<> check_application_identity(const MarketLocation& location, const std::filesystem::path& application,
                                        std::string_view instance);

// Claims `market` (identity kind "market") for the application root and answers its location;
// nothing is registered yet.
TextResult<MarketLocation> claim_market_location(const std::filesystem::path& application,
                                                 const std::filesystem::path& market, std::string_view instance);

// Validates `location`, appends it to market-roots.json unless an equal entry is there, and makes
// it the current location in market.json.
TextResult<> register_market_root(const MarketLocation& location, const std::filesystem::path& application,
                                  std::string_view instance);

// The current location; on the first call the default folder application/"market-data" is
// claimed and registered.
TextResult<MarketLocation> read_market_location(const std::filesystem::path& application, std::string_view instance);

}  // namespace kestrova::core::storage_paths
