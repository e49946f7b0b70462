#include "kestrova/runtime/market/data_download.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json_object.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "kestrova/runtime/market/data_sync.hpp"
#include "kestrova/runtime/market/data_transfer.hpp"

namespace kestrova::runtime::data_download {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

TextResult<> data_download_fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::vector<DataFile> distinct_files(const DataPlan& plan) {
  std::map<std::string, DataFile> by_digest;
  for (const auto& dataset : plan.datasets) {
    for (const auto& file : dataset.files) by_digest[file.sha256] = file;
  }
  std::vector<DataFile> files;
  files.reserve(by_digest.size());
  for (auto& [digest, file] : by_digest) files.push_back(std::move(file));
  return files;
}

nlohmann::json list_request(const DataRequest& request, const std::vector<std::string>& hashes) {
  // A free value, as is the plan's request inside it: members in ascending order of their names.
  nlohmann::json body = nlohmann::json::object();
  body["hashes"] = hashes;
  body["request"] = data_records::to_value(request);
  return body;
}

namespace {

// What one run keeps from its start to its end.
struct DataDownloadRun {
  base::WorkerPool& pool;
  std::shared_ptr<DataService> service;
  DataPlan plan;
  bool paid = false;
  std::uint64_t generation = 0;
  data_transfer::TransferClient client;

  TextResult<> check_sign_in() const {
    if (!service->signed_in()) return data_download_fail(kDataSignInRequired);
    if (paid) return service->check_online_sync();
    return {};
  }

  std::string list_path() const { return std::string(paid ? kDownloadsPath : kFreeDownloadsPath); }

  asio::awaitable<TextResult<std::filesystem::path>> market_root() {
    auto work = [service = service] { return service->market_root(); };
    co_return co_await pool.run_blocking(std::move(work));
  }

  asio::awaitable<TextResult<DataDownloads>> request_list(std::vector<std::string> hashes) {
    co_return co_await data_sync::request_record<DataDownloads>(pool, *service, account::Method::post, list_path(),
                                                                list_request(plan.request, hashes));
  }

  void add_completed(std::uint64_t bytes) {
    service->with_state([&](DataServiceStatus& status) { status.completed_bytes += bytes; });
  }

  void set_phase(DataServicePhase phase) {
    service->with_state([&](DataServiceStatus& status) { status.phase = phase; });
  }

  // Step 11.
  asio::awaitable<TextResult<>> retry(const DataFile& file) {
    auto root = co_await market_root();
    if (!root) co_return std::unexpected(std::move(root.error()));
    std::string last_error;
    for (int attempt = 0; attempt < kRetries; ++attempt) {
      if (auto checked = check_sign_in(); !checked) co_return checked;
      std::vector<std::string> alone(1, file.sha256);
      auto list = co_await request_list(std::move(alone));
      if (!list) co_return std::unexpected(std::move(list.error()));
      if (list->objects.empty() || list->objects.front().sha256 != file.sha256) {
        co_return data_download_fail(kObjectsMismatch);
      }
      auto moved = co_await data_transfer::transfer_object(pool, *root, list->objects.front().url, client, file);
      if (moved) {
        add_completed(file.size_bytes.value);
        co_return TextResult<>{};
      }
      last_error = std::move(moved.error());
    }
    co_return std::unexpected(std::move(last_error));
  }

  asio::awaitable<TextResult<>> run() {
    // 1.
    auto first_root = co_await market_root();
    if (!first_root) co_return std::unexpected(std::move(first_root.error()));
    generation = service->generation();
    // 2.
    if (auto valid = data_store::validate_plan(plan); !valid) co_return valid;
    // 3.
    auto record = [target = *first_root / data_store::kPendingRecord, plan = plan] {
      return data_store::write_record(target, plan);
    };
    if (auto written = co_await pool.run_blocking(std::move(record)); !written) co_return written;
    // 4-5.
    auto found_root = co_await market_root();
    if (!found_root) co_return std::unexpected(std::move(found_root.error()));
    const fs::path root = *found_root;
    const std::vector<DataFile> files = distinct_files(plan);
    // 6.
    service->with_state([](DataServiceStatus& status) {
      status.completed_bytes = 0;
      status.total_bytes = 0;
    });
    // 7.
    const DataSettings& settings = service->settings();
    auto http = account::http_client(settings.transfer, settings.transfer_limits);
    if (!http) co_return std::unexpected(std::move(http.error()));
    client = data_transfer::TransferClient{std::move(*http), settings.hosts, settings.longest_retry_wait};
    // 8.
    auto local_check = [root, files]() -> TextResult<std::vector<DataFile>> {
      std::vector<DataFile> missing;
      for (const auto& file : files) {
        auto path = data_store::object_path(root, file.sha256);
        if (!path) return std::unexpected(std::move(path.error()));
        auto intact = data_store::verify_object(*path, file);
        if (!intact) return std::unexpected(std::move(intact.error()));
        if (!*intact) missing.push_back(file);
      }
      return missing;
    };
    auto fetch = co_await pool.run_blocking(std::move(local_check));
    if (!fetch) co_return std::unexpected(std::move(fetch.error()));
    // 9.
    std::uint64_t total = 0;
    for (const auto& file : *fetch) total += file.size_bytes.value;
    service->with_state([&](DataServiceStatus& status) { status.total_bytes = total; });
    set_phase(DataServicePhase::downloading);
    // 10.
    for (std::size_t start = 0; start < fetch->size(); start += kBatchSize) {
      const std::size_t end = std::min(fetch->size(), start + kBatchSize);
      if (auto checked = check_sign_in(); !checked) co_return checked;
      std::vector<std::string> hashes;
      for (std::size_t i = start; i < end; ++i) hashes.push_back((*fetch)[i].sha256);
      auto list = co_await request_list(std::move(hashes));
      if (!list) co_return std::unexpected(std::move(list.error()));
      for (std::size_t i = start; i < end; ++i) {
        const DataFile& file = (*fetch)[i];
        const auto entry = std::find_if(list->objects.begin(), list->objects.end(),
                                        [&](const DataDownload& download) { return download.sha256 == file.sha256; });
        if (entry == list->objects.end()) co_return data_download_fail(kObjectsMismatch);
        auto moved = co_await data_transfer::transfer_object(pool, root, entry->url, client, file);
        if (moved) {
          add_completed(file.size_bytes.value);
          continue;
        }
        if (auto retried = co_await retry(file); !retried) co_return retried;
      }
    }
    // 12.
    if (auto checked = check_sign_in(); !checked) co_return checked;
    set_phase(DataServicePhase::verifying);
    // 13.
    TextResult<DataPlan> confirmed = std::unexpected(std::string());
    if (paid) {
      confirmed = co_await data_sync::fetch_plan(pool, service, plan.request);
    } else {
      confirmed = co_await data_sync::fetch_free_plan(pool, service);
    }
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    if (!base::json::equal(data_records::to_value(*confirmed), data_records::to_value(plan))) {
      co_return data_download_fail(kPlanChanged);
    }
    // 14. The objects are hashed without "data state" held; the rest of the
    //     activation runs with it, the account checked again first.
    const auto unchanged = [service = service, generation = generation] {
      return service->generation() == generation && service->signed_in();
    };
    const bool current = service->with_state([&](DataServiceStatus& status) {
      if (!unchanged()) return false;
      status.phase = DataServicePhase::activating;
      return true;
    });
    if (!current) co_return data_download_fail(kAccountChanged);
    auto check = [root, key = service->selection_key(), plan = plan] {
      return data_store::check_activation(root, key, plan);
    };
    if (auto checked = co_await pool.run_blocking(std::move(check)); !checked) co_return checked;
    auto activate = [root, service = service, plan = plan, unchanged]() -> TextResult<> {
      return service->with_state([&](DataServiceStatus& status) -> TextResult<> {
        if (!unchanged()) return data_download_fail(kAccountChanged);
        return data_store::activate_checked(root, service->selection_key(), status, plan);
      });
    };
    co_return co_await pool.run_blocking(std::move(activate));
  }
};

}  // namespace

asio::awaitable<TextResult<>> download_plan(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                            DataPlan plan, bool paid) {
  DataDownloadRun run{pool, std::move(service), std::move(plan), paid, 0, {}};
  co_return co_await run.run();
}

}  // namespace kestrova::runtime::data_download
