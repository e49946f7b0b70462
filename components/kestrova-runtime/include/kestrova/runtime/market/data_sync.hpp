#pragma once

// The catalog and plan requests to the product's data service, sent through
// the data service's own copy of the account client with its stored sign-in,
// and the sync job built on them. Of an account service error only its
// message is kept. Each call sends its own requests and keeps nothing between
// calls.

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::data_sync {

inline constexpr std::string_view kCatalogAccountChanged = "账户已变化，请重新检查数据。";
inline constexpr std::string_view kDataBusy = "数据更新正在进行";
inline constexpr std::string_view kPlanRequestMismatch = "下载范围与请求不一致";
inline constexpr std::string_view kFreeTier = "free";

inline constexpr std::string_view kCatalogPath = "data/catalog";
inline constexpr std::string_view kFreePlanPath = "data/free/plan";
inline constexpr std::string_view kPlanPath = "data/plan";

// The catalog of the current release for the signed-in account, narrowed to
// the free plan for the tier "free" (exactly those four bytes), its release id
// a digest text; stored as the status's `catalog` unless the job generation
// moved on while it was fetched ("账户已变化，请重新检查数据。"). With the
// switch off: "请先登录 Kestrova。", nothing sent.
base::Awaitable<TextResult<DataCatalog>> fetch_catalog(base::WorkerPool& pool, std::shared_ptr<DataService> service);

// GET data/free/plan, validated.
base::Awaitable<TextResult<DataPlan>> fetch_free_plan(base::WorkerPool& pool, std::shared_ptr<DataService> service);

// POST data/plan with `request` as the body: the plan of the paid access, as
// the service answers it (not validated here).
base::Awaitable<TextResult<DataPlan>> fetch_plan(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                                 DataRequest request);

// The sync job, the body of the task DataService::start_sync spawns (which
// has set `running`, `phase` "checking", cleared `error` and the counters):
// the pending-move check, the permit (tried: "数据更新正在进行"), the free
// plan for a profile without initial data, then (unless `initial_only`) the
// catalog and the free or the paid plan. Reports only through the status: at
// its end `running` false, `error` its failure or absent, `phase` "idle"
// after a failure. Aborted, it writes nothing; its permit and temporary files
// go with its state.
base::Awaitable<void> run_sync_job(base::WorkerPool& pool, std::shared_ptr<DataService> service, bool initial_only);

// The plan request of a catalog: its release, the dataset ids of its views
// in order (repeats kept), the dates of its access.
DataRequest plan_request(const DataCatalog& catalog);

// Whether `installed` holds everything `plan` asks for: its dates reach at
// least as far on both ends and it has a dataset of every dataset id of the
// plan's datasets (texts compared as bytes; release and dataset_ids not
// looked at).
bool selection_covers(const DataPlan& installed, const DataPlan& plan);

// Whether `installed` holds the whole catalog: the same release, dates at
// least as wide, a dataset of every dataset of the catalog.
bool plan_covers_catalog(const DataPlan& installed, const DataCatalog& catalog);
// Whether any of the installed plans covers the catalog.
bool catalog_covered(const std::vector<DataPlan>& installed, const DataCatalog& catalog);

// The catalog with the free plan's release, dates and dataset views (in the
// plan's order); tier, expiry and minute flag stay the catalog's.
DataCatalog narrow_to_free(DataCatalog catalog, const DataPlan& plan);

// One request through the service's account client whose 2xx answer reads
// as a T ("账户服务响应无效，请稍后重试。" otherwise, 204 included).
template <class T>
base::Awaitable<TextResult<T>> request_record(base::WorkerPool& pool, const DataService& service,
                                              account::Method method, std::string path,
                                              std::optional<nlohmann::json> body = std::nullopt);

extern template base::Awaitable<TextResult<DataCatalog>> request_record<DataCatalog>(
    base::WorkerPool&, const DataService&, account::Method, std::string, std::optional<nlohmann::json>);
extern template base::Awaitable<TextResult<DataPlan>> request_record<DataPlan>(
    base::WorkerPool&, const DataService&, account::Method, std::string, std::optional<nlohmann::json>);
extern template base::Awaitable<TextResult<DataDownloads>> request_record<DataDownloads>(
    base::WorkerPool&, const DataService&, account::Method, std::string, std::optional<nlohmann::json>);

}  // namespace kestrova::runtime::data_sync
