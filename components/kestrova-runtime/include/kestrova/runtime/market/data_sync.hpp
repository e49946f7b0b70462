#pragma once

// The catalog and plan requests to the product's data service, sent through
// the data service's own copy of the account client with its stored sign-in.
// Of an account service error only its message is kept. Each call sends its
// own requests and keeps nothing between calls.

#include <memory>
#include <string_view>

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
