#pragma once

// The download job: one DataPlan installed in the local market-data store.
// The plan is recorded as downloads/pending.json, the objects the store lacks
// are fetched in batches of at most 16 freshly issued addresses (an object
// that fails is retried twice, each time from an address issued for it
// alone), the plan is confirmed with the data service and then activated for
// the service's selection key. What is already in place is found by checking
// the objects themselves, so a run that was stopped resumes object by object.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::data_download {

inline constexpr std::string_view kObjectsMismatch = "下载对象与请求不一致";
inline constexpr std::string_view kPlanChanged = "可用行情清单已变化，已有版本已保留，请重试";
inline constexpr std::string_view kAccountChanged = "账户已变化，请重新同步。";

inline constexpr std::string_view kDownloadsPath = "data/downloads";
inline constexpr std::string_view kFreeDownloadsPath = "data/free/downloads";

inline constexpr std::size_t kBatchSize = 16;
inline constexpr int kRetries = 2;

// One DataFile per digest of all the plan's files, in ascending byte order of
// the digest; of a repeated digest the last occurrence in plan order wins.
std::vector<DataFile> distinct_files(const DataPlan& plan);

// The body of a download list request, {"request": ..., "hashes": [...]} in that order, as its
// written text.
nlohmann::json list_request(const DataRequest& request, const std::vector<std::string>& hashes);

// Installs `plan` (the paid variant when `paid`). Called only by the sync
// job, which holds the data operation permit. Progress goes to the status
// (`phase`, `completed_bytes`, `total_bytes`); a failure leaves the installed
// version, the objects in place and the pending record as they are.
base::Awaitable<TextResult<>> download_plan(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                            DataPlan plan, bool paid);

}  // namespace kestrova::runtime::data_download
