#pragma once

// The gate of a market-data location change: no move while the profile's
// research service runs a strategy backtest. The body of the `data_location`
// command, run on a worker thread once the command's own checks have passed.

#include <filesystem>
#include <memory>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::market_maintenance {

inline constexpr std::string_view kBacktestRunning = "请等待策略回测完成后更改行情位置";
inline constexpr std::string_view kHealthOperation = "health";

// Under the studio work lock for its whole length: a running research service
// is asked "health" and stopped when its `active_jobs` is exactly false (any
// other answer refuses and leaves it running; it is not started again after
// the move), then the move to `target` runs. Blocking.
TextResult<> change_location(const std::filesystem::path& target, const std::filesystem::path& program_folder,
                             ProfileRuntime& runtime, std::shared_ptr<DataService> service);

}  // namespace kestrova::runtime::market_maintenance
