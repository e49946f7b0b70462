#include "kestrova/runtime/market/data_sync.hpp"

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::data_sync {

template <class T>
boost::asio::awaitable<TextResult<T>> request_record(base::WorkerPool& pool, const DataService& service,
                                                     account::Method method, std::string path,
                                                     std::optional<nlohmann::json> body) {
  auto text = co_await account::request_text(pool, service.account(), method, std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error().message));
  auto record = data_records::read<T>(*text);
  if (!record) co_return std::unexpected(std::string(account_http::kReplyInvalid));
  co_return std::move(*record);
}

template boost::asio::awaitable<TextResult<DataCatalog>> request_record<DataCatalog>(base::WorkerPool&,
                                                                                     const DataService&,
                                                                                     account::Method, std::string,
                                                                                     std::optional<nlohmann::json>);
template boost::asio::awaitable<TextResult<DataPlan>> request_record<DataPlan>(base::WorkerPool&, const DataService&,
                                                                               account::Method, std::string,
                                                                               std::optional<nlohmann::json>);
template boost::asio::awaitable<TextResult<DataDownloads>> request_record<DataDownloads>(
    base::WorkerPool&, const DataService&, account::Method, std::string, std::optional<nlohmann::json>);

DataCatalog narrow_to_free(DataCatalog catalog, const DataPlan& plan) {
  catalog.release_id = plan.request.release_id;
  catalog.access.dates = plan.request.dates;
  catalog.datasets.clear();
  for (const auto& dataset : plan.datasets) catalog.datasets.push_back(dataset.view);
  return catalog;
}

boost::asio::awaitable<TextResult<DataPlan>> fetch_free_plan(base::WorkerPool& pool,
                                                            std::shared_ptr<DataService> service) {
  // 1.
  auto plan = co_await request_record<DataPlan>(pool, *service, account::Method::get, std::string(kFreePlanPath));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // 2-3.
  if (auto valid = data_store::validate_plan(*plan); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(*plan);
}

boost::asio::awaitable<TextResult<DataPlan>> fetch_plan(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                                       DataRequest request) {
  co_return co_await request_record<DataPlan>(pool, *service, account::Method::post, std::string(kPlanPath),
                                              data_records::to_value(request));
}

boost::asio::awaitable<TextResult<DataCatalog>> fetch_catalog(base::WorkerPool& pool,
                                                             std::shared_ptr<DataService> service) {
  // 1.
  if (!service->signed_in()) co_return std::unexpected(std::string(kDataSignInRequired));
  // 2.
  const std::uint64_t generation = service->generation();
  // 3.
  auto catalog =
      co_await request_record<DataCatalog>(pool, *service, account::Method::get, std::string(kCatalogPath));
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // 4.
  if (catalog->access.tier == kFreeTier) {
    auto plan = co_await fetch_free_plan(pool, service);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    *catalog = narrow_to_free(std::move(*catalog), *plan);
  }
  // 5.
  if (auto checked = data_store::check_digest(catalog->release_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // 6.
  const bool stored = service->with_state([&](DataServiceStatus& status) {
    if (service->generation() != generation) return false;
    status.catalog = *catalog;
    return true;
  });
  if (!stored) co_return std::unexpected(std::string(kCatalogAccountChanged));
  co_return std::move(*catalog);
}

}  // namespace kestrova::runtime::data_sync
