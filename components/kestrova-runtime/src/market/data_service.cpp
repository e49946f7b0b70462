#include "kestrova/runtime/market/data_service.hpp"

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/runtime/market/data_local.hpp"

#ifndef KESTROVA_DATA_HOST
#define KESTROVA_DATA_HOST "data.kestrova.com"
#endif
#ifndef KESTROVA_DATA_OBJECT_SUFFIX
#define KESTROVA_DATA_OBJECT_SUFFIX ".r2.cloudflarestorage.com"
#endif

namespace kestrova::runtime {

namespace asio = boost::asio;


ObjectHosts ObjectHosts::build() { return ObjectHosts{KESTROVA_DATA_HOST, KESTROVA_DATA_OBJECT_SUFFIX}; }

TextResult<std::string> status_text(const DataServiceStatus& status) {
  std::optional<std::string> location;
  if (status.location) {
    location = status.location->string();
    if (!base::is_valid_utf8(*location)) return std::unexpected(std::string("行情目录路径不是有效的 Unicode 文本"));
  }
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("initial_ready");
  w.write_bool(status.initial_ready);
  w.key("phase");
  base::json::Codec<DataServicePhase>::write(w, status.phase);
  w.key("location");
  base::json::Codec<std::optional<std::string>>::write(w, location);
  w.key("local_daily_date");
  base::json::Codec<std::optional<std::string>>::write(w, status.local_daily_date);
  w.key("subscription_preview");
  base::json::Codec<SubscriptionPreview>::write(w, status.subscription_preview);
  w.key("preview_available");
  w.write_bool(status.preview_available);
  w.key("auto_sync");
  w.write_bool(status.auto_sync);
  w.key("catalog");
  base::json::Codec<std::optional<DataCatalog>>::write(w, status.catalog);
  w.key("installed");
  base::json::Codec<std::vector<DataPlan>>::write(w, status.installed);
  w.key("running");
  w.write_bool(status.running);
  w.key("completed_bytes");
  w.write_uint(status.completed_bytes);
  w.key("total_bytes");
  w.write_uint(status.total_bytes);
  w.key("error");
  base::json::Codec<std::optional<std::string>>::write(w, status.error);
  w.end_object();
  return out;
}

TextResult<SubscriptionPreview> read_subscription_preview(std::string_view text) {
  if (auto mode = base::json::enum_from_name<SubscriptionPreview>(text)) return *mode;
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of `actual`, `free`, `subscribed`");
}

// ---- the permit ------------------------------------------------------------------

DataPermit& DataPermit::operator=(DataPermit&& other) noexcept {
  if (this != &other) {
    if (taken_) taken_->store(false);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

DataPermit::~DataPermit() {
  if (taken_) taken_->store(false);
}

// ---- the service -----------------------------------------------------------------

DataService::DataService(std::filesystem::path application_root, std::string selection_key,
                         account::AccountClient account, DataSettings settings, DataServiceStatus status)
    : root_(std::move(application_root)),
      selection_key_(std::move(selection_key)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      status_(std::move(status)) {}

DataService::~DataService() = default;

DataServiceStatus DataService::state() const {
  DataServiceStatus copy;
  {
    std::lock_guard lock(state_mutex_);
    copy = status_;
  }
  copy.subscription_preview = preview_mode();
  copy.preview_available = false;
  return copy;
}

SubscriptionPreview DataService::preview_mode() const {
  switch (preview_.load(std::memory_order_relaxed)) {
    case 1: return SubscriptionPreview::free;
    case 2: return SubscriptionPreview::subscribed;
    default: return SubscriptionPreview::actual;
  }
}

TextResult<> DataService::check_online_sync() const {
  if (preview_mode() == SubscriptionPreview::free) return std::unexpected(std::string(kOnlineSyncPaused));
  return {};
}

asio::awaitable<void> DataService::stop_job() {
  Job job;
  {
    std::lock_guard lock(job_mutex_);
    job = std::exchange(job_, nullptr);
  }
  if (!job) co_return;
  job->abort();
  (void)co_await job->join();  // finished, aborted or failed: all the same here
}

asio::awaitable<void> DataService::set_preview_mode(SubscriptionPreview mode) {
  preview_.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
  if (mode != SubscriptionPreview::free) co_return;
  co_await stop_job();
  std::lock_guard lock(state_mutex_);
  advance_generation();
  status_.running = false;
  status_.error.reset();
  status_.completed_bytes = 0;
  status_.total_bytes = 0;
}

void DataService::reset_job() {
  preview_.store(static_cast<std::uint8_t>(SubscriptionPreview::actual), std::memory_order_relaxed);
  std::lock_guard lock(state_mutex_);
  advance_generation();
  status_.catalog.reset();
}

asio::awaitable<void> DataService::restart() {
  set_switch(false);
  co_await stop_job();
  std::lock_guard lock(state_mutex_);
  status_.running = false;
  status_.catalog.reset();
  advance_generation();
}

TextResult<std::filesystem::path> DataService::market_root() const {
  auto location = core::storage_paths::read_market_location(root_, account_.root());
  if (!location) return std::unexpected(std::move(location.error()));
  return std::filesystem::path(location->path);
}

TextResult<> DataService::check_ready() {
  if (!signed_in()) return std::unexpected(std::string(kDataSignInRequired));
  if (auto refreshed = data_local::refresh(*this); !refreshed) return refreshed;
  if (state().initial_ready) return {};
  return std::unexpected(std::string(kDataWaitingReady));
}

std::optional<DataPermit> DataService::try_permit() {
  bool expected = false;
  if (!permit_->compare_exchange_strong(expected, true)) return std::nullopt;
  return DataPermit(permit_);
}

}  // namespace kestrova::runtime
