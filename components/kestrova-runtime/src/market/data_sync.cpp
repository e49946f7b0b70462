/*
 * Brings the installed market data in line with what the account may use. run_sync_job is the
 * entry point: it drives data_sync_steps, which finishes a pending move, takes the permit,
 * installs the free plan if nothing is ready yet, then fetches the catalog and follows the free or
 * the paid path. Both paths end in data_download::download_plan unless the free plan is already
 * covered. Errors travel up as text through TextResult, and the last step writes them into the
 * service status. The permit has to be held from the clean-up of old transfers until the downloads
 * are over.
 */
#include "kestrova/runtime/market/data_sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <optional>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/market/data_download.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_move.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "kestrova/runtime/market/data_transfer.hpp"

namespace kestrova::runtime::data_sync {

// Sends one account request and parses the reply text as a T. A failed request passes on its own
// message, while a reply that doesn't parse becomes the fixed kReplyInvalid, so callers never see
// parser details.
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

// The template body lives in this source file, so each record type used from elsewhere needs an
// explicit instantiation here; without it the caller compiles but fails to link.
template boost::asio::awaitable<TextResult<DataCatalog>> request_record<DataCatalog>(base::WorkerPool&,
                                                                                     const DataService&,
                                                                                     account::Method, std::string,
                                                                                     std::optional<nlohmann::json>);
template boost::asio::awaitable<TextResult<DataPlan>> request_record<DataPlan>(base::WorkerPool&, const DataService&,
                                                                               account::Method, std::string,
                                                                               std::optional<nlohmann::json>);
template boost::asio::awaitable<TextResult<DataDownloads>> request_record<DataDownloads>(
    base::WorkerPool&, const DataService&, account::Method, std::string, std::optional<nlohmann::json>);

// Overwrites release, dates and datasets with those of the free plan and keeps every other catalog
// field, the access tier included. A catalog of three datasets with a free plan of one comes out
// with that one, in the plan's order.
DataCatalog narrow_to_free(DataCatalog catalog, const DataPlan& plan) {
  catalog.release_id = plan.request.release_id;
  catalog.access.dates = plan.request.dates;
  catalog.datasets.clear();
  for (const auto& dataset : plan.datasets) catalog.datasets.push_back(dataset.view);
  return catalog;
}

// The service comes in as a shared_ptr by value, so the coroutine frame keeps it alive across the
// suspension. Callers get a plan that has passed validate_plan, or an error.
boost::asio::awaitable<TextResult<DataPlan>> fetch_free_plan(base::WorkerPool& pool,
                                                            std::shared_ptr<DataService> service) {
  // 1.
  auto plan = co_await request_record<DataPlan>(pool, *service, account::Method::get, std::string(kFreePlanPath));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // 2-3.
  if (auto valid = data_store::validate_plan(*plan); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(*plan);
}

// The reply is only parsed here. Whether it echoes the request is compared by data_sync_paid_path,
// which keeps its own copy of the request for that.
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
    // Done before the digest check below, so for the free tier it is the plan's release id that
    // gets checked and stored, not the one the catalog came with.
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
    // The account may change while the requests above are suspended. If the generation was 4 at
    // the start and is 5 now, the catalog belongs to the earlier account: the status stays
    // untouched and the caller gets kCatalogAccountChanged.
    if (service->generation() != generation) return false;
    status.catalog = *catalog;
    return true;
  });
  if (!stored) co_return std::unexpected(std::string(kCatalogAccountChanged));
  co_return std::move(*catalog);
}

// ---- coverage ------------------------------------------------------------------

namespace {

// Dates that reach at least as far as `wanted` on both ends (std::string
// compares as unsigned bytes: the common prefix, then the shorter first).
bool data_sync_dates_cover(const DataRange& held, const DataRange& wanted) {
  // Equal ends count as covered. With dates written year first, 2020-01-01 to 2024-12-31 covers
  // 2021-01-01 to 2024-12-31 but not a range that ends on 2025-01-01. Text order matches date
  // order only while all dates share one fixed-width, year-first form.
  return held.start <= wanted.start && held.end >= wanted.end;
}

bool data_sync_has_dataset(const DataPlan& installed, const std::string& dataset_id) {
  return std::any_of(installed.datasets.begin(), installed.datasets.end(),
                     [&](const DatasetPlan& held) { return held.view.dataset_id == dataset_id; });
}

}  // namespace

// Dataset ids keep the catalog's order. That matters because the paid path compares the echoed
// request with this one as a whole, order included.
DataRequest plan_request(const DataCatalog& catalog) {
  DataRequest request;
  request.release_id = catalog.release_id;
  for (const auto& view : catalog.datasets) request.dataset_ids.push_back(view.dataset_id);
  request.dates = catalog.access.dates;
  return request;
}

// Compares dates and dataset ids but not the release id, so an installed plan of another release
// can still cover the wanted one. plan_covers_catalog is the stricter test.
bool selection_covers(const DataPlan& installed, const DataPlan& plan) {
  if (!data_sync_dates_cover(installed.request.dates, plan.request.dates)) return false;
  return std::all_of(plan.datasets.begin(), plan.datasets.end(), [&](const DatasetPlan& wanted) {
    return data_sync_has_dataset(installed, wanted.view.dataset_id);
  });
}

bool plan_covers_catalog(const DataPlan& installed, const DataCatalog& catalog) {
  // The release must match first: the same ids and dates under another release id don't count as
  // covered.
  if (installed.request.release_id != catalog.release_id) return false;
  if (!data_sync_dates_cover(installed.request.dates, catalog.access.dates)) return false;
  return std::all_of(catalog.datasets.begin(), catalog.datasets.end(),
                     [&](const DatasetView& wanted) { return data_sync_has_dataset(installed, wanted.dataset_id); });
}

// One installed plan has to cover the whole catalog by itself. Two plans that each hold half of
// the datasets don't add up, and an empty list covers nothing.
bool catalog_covered(const std::vector<DataPlan>& installed, const DataCatalog& catalog) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const DataPlan& plan) { return plan_covers_catalog(plan, catalog); });
}

// ---- the sync job ----------------------------------------------------------------

namespace {

TextResult<> data_sync_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The free path: nothing downloaded when an installed plan already covers
// the free plan and the store verifies; else the free plan installed.
boost::asio::awaitable<TextResult<>> data_sync_free_path(base::WorkerPool& pool,
                                                        const std::shared_ptr<DataService>& service) {
  // 7.1.
  auto plan = co_await fetch_free_plan(pool, service);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // 7.2.
  const DataServiceStatus snapshot = service->state();
  // Works on a snapshot of the status taken after the plan arrived, so both conditions are judged
  // on the same state.
  const bool covered =
      snapshot.initial_ready && std::any_of(snapshot.installed.begin(), snapshot.installed.end(),
                                            [&](const DataPlan& installed) { return selection_covers(installed, *plan); });
  if (covered) {
    // Building the file map is the check: the map itself is dropped and only its success counts.
    // The lambda holds its own shared_ptr because it runs on a pool thread.
    auto verify = [service]() -> TextResult<> {
      auto root = service->market_root();
      if (!root) return std::unexpected(std::move(root.error()));
      auto map = data_index::file_map(*root);
      if (!map) return std::unexpected(std::move(map.error()));
      return {};
    };
    // A store that fails to verify ends the job with that error; it doesn't fall through to a
    // download.
    if (auto verified = co_await pool.run_blocking(std::move(verify)); !verified) co_return verified;
    service->with_state([](DataServiceStatus& status) { status.phase = DataServicePhase::ready; });
    co_return TextResult<>{};
  }
  // 7.3.
  co_return co_await data_download::download_plan(pool, service, std::move(*plan), false);
}

// The paid path: the plan of the catalog's access, echoed exactly, installed.
boost::asio::awaitable<TextResult<>> data_sync_paid_path(base::WorkerPool& pool,
                                                        const std::shared_ptr<DataService>& service,
                                                        const DataCatalog& catalog) {
  // 8.1.
  if (auto allowed = service->check_online_sync(); !allowed) co_return allowed;
  // 8.2-8.3.
  DataRequest request = plan_request(catalog);
  // Passes a copy of the request, since the original is needed again to compare with the echo.
  auto plan = co_await fetch_plan(pool, service, request);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // 8.4. Same release bytes, the same ids at the same places, the same dates.
  if (!(plan->request == request)) co_return data_sync_fail(kPlanRequestMismatch);
  // 8.5.
  co_return co_await data_download::download_plan(pool, service, std::move(*plan), true);
}

// Steps 1 to 8; the permit, once taken, lives in `permit` (owned by the
// caller's frame, so that an abort releases it too).
boost::asio::awaitable<TextResult<>> data_sync_steps(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                                    bool initial_only, std::optional<DataPermit>& permit) {
  // 1. The pending-move check takes the permit itself while it works.
  auto pending = [service] { return data_move::resume_pending_move(*service); };
  // Has to come before try_permit: the move check takes the same permit, which this job would
  // otherwise already be holding.
  if (auto resumed = co_await pool.run_blocking(std::move(pending)); !resumed) co_return resumed;
  // 2.
  permit = service->try_permit();
  // A permit held elsewhere is not waited for; the job ends at once with kDataBusy.
  if (!permit) co_return data_sync_fail(kDataBusy);
  // Transfers a killed desktop left behind go (their folders are ephemeral and, with the
  // permit held, nobody here holds one), whether their object is still wanted or came in whole.
  auto abandoned = [service] {
    // Best effort: a root that can't be resolved or a folder that can't be cleared doesn't stop
    // the sync.
    if (auto root = service->market_root()) {
      (void)core::storage_paths::clear_abandoned(*root / data_transfer::kTransfersFolder);
    }
  };
  co_await pool.run_blocking(std::move(abandoned));
  // 3.
  if (!service->state().initial_ready) {
    // The first install uses the free plan whatever the account's tier, and makes no signed_in
    // check. A signed-out run with initial_only false therefore installs the free data here and
    // then ends with kDataSignInRequired from fetch_catalog.
    auto plan = co_await fetch_free_plan(pool, service);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    auto installed = co_await data_download::download_plan(pool, service, std::move(*plan), false);
    if (!installed) co_return installed;
  }
  // 4.
  if (initial_only) co_return TextResult<>{};
  // 5.
  auto catalog = co_await fetch_catalog(pool, service);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // 6.
  if (catalog->access.tier == kFreeTier || service->preview_mode() == SubscriptionPreview::free) {
    // The free preview takes this path even for a paid tier. The catalog that fetch_catalog stored
    // in the status is not narrowed in that case.
    co_return co_await data_sync_free_path(pool, service);
  }
  // The catalog goes by reference into another coroutine, which works because this frame owns it
  // and stays suspended until that coroutine ends.
  co_return co_await data_sync_paid_path(pool, service, *catalog);
}

}  // namespace

boost::asio::awaitable<void> run_sync_job(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                          bool initial_only) {
  std::optional<DataPermit> permit;
  // An abort throws out of this co_await: the status stays as the run left it
  // (restart clears `running`), and the frame's permit is released.
  const TextResult<> outcome = co_await data_sync_steps(pool, service, initial_only, permit);
  // 9.
  permit.reset();
  // The permit is gone before `running` turns false. In the other order, a run started as soon as
  // the flag clears could still find the permit taken and fail with kDataBusy.
  service->with_state([&](DataServiceStatus& status) {
    status.running = false;
    // Success clears an earlier error but leaves the phase as the steps set it; failure stores the
    // text and puts the phase back to idle.
    if (outcome) {
      status.error.reset();
    } else {
      status.error = outcome.error();
      status.phase = DataServicePhase::idle;
    }
  });
}

}  // namespace kestrova::runtime::data_sync
