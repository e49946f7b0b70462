#pragma once

// The market data service: the one shared object of the local market data.
// Created once at start-up (data_local::init), shared by reference counting
// between the commands, the data tasks and the active profile's runtime, whose
// admission asks it whether the profile's data is ready.
//
// Locks, always taken in this order: the runtime's research-data mutex
// (admission), the job mutex (the slot of the current sync job), the "data
// state" mutex (the status). The job and state mutexes are held for short
// sections only, never across a suspension point or blocking file work, with
// one exception: an activation holds "data state" while it writes the store.
// The data operation permit keeps the sync job, a location move and a
// pending-move check apart; it is only ever tried, never waited for.
//
// The job generation is advanced by restart, reset_job and a switch of the
// preview mode to free; work that must not publish into another profile's
// status remembers it at its start and compares it under "data state".

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace kestrova::base {
template <class T>
class TaskHandle;
class WorkerPool;
}  // namespace kestrova::base

namespace kestrova::runtime {

using core::TextResult;

inline constexpr std::string_view kDataSignInRequired = "请先登录 Kestrova。";
inline constexpr std::string_view kOnlineSyncPaused = "免费预览期间已暂停在线同步。";
inline constexpr std::string_view kPreviewDisabled = "此设备未启用开发预览。";
inline constexpr std::string_view kNoBackgroundRuntime = "无法启动后台下载，请重新打开应用。";

// How often the periodic reconcile task reconciles (the first time at once).
inline constexpr std::chrono::milliseconds kReconcileInterval{60000};

enum class DataServicePhase : std::uint8_t { idle, checking, downloading, verifying, activating, moving, ready };

// The data tier the client presents while the development preview is on;
// "actual" follows the account's own tier.
enum class SubscriptionPreview : std::uint8_t { actual, free, subscribed };

// The status the front end shows. Plain and copyable; DataService guards its
// copy with "data state".
struct DataServiceStatus {
  bool initial_ready = false;
  DataServicePhase phase = DataServicePhase::idle;
  std::optional<std::filesystem::path> location;
  std::optional<std::string> local_daily_date;
  SubscriptionPreview subscription_preview = SubscriptionPreview::actual;
  bool preview_available = false;
  bool auto_sync = false;
  std::optional<DataCatalog> catalog;
  std::vector<DataPlan> installed;
  bool running = false;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
};

// The written form of a status (the answer of `data_status`): one object with
// the members in the order above, absent ones as null. Fails only for a
// location that is not valid UTF-8.
TextResult<std::string> status_text(const DataServiceStatus& status);

// "actual", "free" or "subscribed" exactly; any other text fails naming them.
TextResult<SubscriptionPreview> read_subscription_preview(std::string_view text);

// Where market-data objects may be downloaded from: the product's dataset
// host (objects at "/objects/<sha256>.parquet") and the object-storage domain
// suffix of signed addresses, which begins with "." and matches at a label
// boundary. Their product values are build settings (KESTROVA_DATA_HOST,
// KESTROVA_DATA_OBJECT_SUFFIX).
struct ObjectHosts {
  std::string dataset_host;
  std::string object_suffix;
  static ObjectHosts build();
};

// What the data service is built with besides the data root and the account
// client; tests set it, the product takes the build's values.
struct DataSettings {
  ObjectHosts hosts = ObjectHosts::build();
  // The object downloads' client: its development settings (empty in the
  // product) and its limits (10 s to connect, 180 s per object).
  account_http::TransferSettings transfer;
  account_http::Limits transfer_limits = account_http::kTransferLimits;
  // The longest wait a rate-limited download makes before it fails.
  std::chrono::seconds longest_retry_wait{120};
};

// The data operation permit while it is held. Move-only; releases on
// destruction.
class DataPermit {
 public:
  explicit DataPermit(std::shared_ptr<std::atomic<bool>> taken) : taken_(std::move(taken)) {}
  DataPermit(DataPermit&& other) noexcept = default;
  DataPermit& operator=(DataPermit&& other) noexcept;
  DataPermit(const DataPermit&) = delete;
  DataPermit& operator=(const DataPermit&) = delete;
  ~DataPermit();

 private:
  std::shared_ptr<std::atomic<bool>> taken_;
};

class DataService final : public DataReadiness, public std::enable_shared_from_this<DataService> {
 public:
  // Switch on, no job, generation 0, preview actual, the permit free.
  DataService(std::filesystem::path application_root, std::string selection_key, account::AccountClient account,
              DataSettings settings, DataServiceStatus status);
  ~DataService() override;
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  const std::filesystem::path& application_root() const { return root_; }
  const std::string& selection_key() const { return selection_key_; }
  // The service's own copy of the account client (its sign-in, its address,
  // the application identity the market location is read with).
  const account::AccountClient& account() const { return account_; }
  const DataSettings& settings() const { return settings_; }

  // A copy of the status taken under "data state"; its
  // `subscription_preview` is the preview mode, `preview_available` false.
  DataServiceStatus state() const;

  // Runs `work` on the status with "data state" held. `work` must not block
  // nor suspend, except for an activation's store writes.
  template <class F>
  auto with_state(F&& work) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(work)(status_);
  }

  // The signed-in switch (no lock, no ordering).
  bool signed_in() const override { return switch_.load(std::memory_order_relaxed); }
  void set_switch(bool on) { switch_.store(on, std::memory_order_relaxed); }

  std::uint64_t generation() const override { return generation_.load(); }
  void advance_generation() { generation_.fetch_add(1); }

  SubscriptionPreview preview_mode() const;
  // "免费预览期间已暂停在线同步。" while the preview mode is free.
  TextResult<> check_online_sync() const;
  // Stores the mode; for free, stops the sync job (restart's steps 2 and 3)
  // and then clears `running`, `error` and both counters, advancing the
  // generation. Callers check the development preview first.
  base::Awaitable<void> set_preview_mode(SubscriptionPreview mode);

  // A profile became active: preview actual, then under "data state" the
  // generation advanced and `catalog` cleared.
  void reset_job();
  // Before anything replaces the account or the program: the switch off, the
  // job taken out of its slot, aborted and waited for, then `running` and
  // `catalog` cleared and the generation advanced. Returns only after the
  // job's task has ended.
  base::Awaitable<void> restart();

  // The root of the local market-data store: the recorded market-data
  // location's path, or the location reader's text.
  TextResult<std::filesystem::path> market_root() const override;
  // data_index::build at `root` under the service's selection key.
  TextResult<std::optional<nlohmann::json>> current_selection(const std::filesystem::path& root) const override;

  // Admission's test: "请先登录 Kestrova。" with the switch off, the refresh's
  // error, or "等待行情数据就绪" while the initial data is not ready.
  // Blocking (file work).
  TextResult<> check_ready() override;

  // The permit, when it is free.
  std::optional<DataPermit> try_permit();

  // The current job's slot under the job mutex. A job is a task handle of the
  // data tasks; a finished one stays until the next start replaces it.
  using Job = std::shared_ptr<base::TaskHandle<void>>;
  template <class F>
  auto with_job(F&& work) {
    std::lock_guard lock(job_mutex_);
    return std::forward<F>(work)(job_);
  }

  // ---- the data tasks ----
  //
  // The asynchronous runtime the data tasks run on: the executor that runs
  // the sync job, the start-up check and the reconcile task, and the worker
  // pool of their blocking work. Attached once at start-up, before anything
  // below is called; both must outlive every task of the service. Without
  // one, no background work can start ("无法启动后台下载，请重新打开应用。").
  void attach_runtime(const boost::asio::any_io_executor& executor, base::WorkerPool& workers);
  bool has_runtime() const;

  // Starts the sync job unless one is still running, the switch is off or a
  // move has set `running`; true when this call started it. A failure to
  // start (the market root's text, no runtime attached) goes to `error`.
  base::Awaitable<bool> start_sync(bool initial_only);
  // The body of `data_sync`: start_sync with `initial_only` false.
  base::Awaitable<bool> sync();

  // Refreshes the local state, finishes a switched move, fetches the
  // catalog and starts the sync job when automatic sync is due. With the
  // switch off: success, nothing touched. A failure is also written to
  // `error`.
  base::Awaitable<TextResult<>> reconcile();
  // The start-up check's spawn, on a blocking worker thread: only when the
  // market root resolves, automatic sync is on or the initial data is not
  // ready, and a runtime is attached; detached. True when it was spawned.
  // With a market root and a runtime, the transfer folders a killed desktop
  // left go first in any case (`clear_abandoned_transfers`): a job it
  // finished before it ended starts no sync that would take them.
  bool spawn_startup_check();
  // The steps of reconcile, its errors only written to `error`.
  base::Awaitable<void> startup_check();
  // The transfer folders nobody holds, on a blocking worker thread, under
  // the permit (a sync that holds it clears them itself at its start).
  base::Awaitable<void> clear_abandoned_transfers();

  // Starts the periodic reconcile task on the attached executor: reconcile at
  // once, then every `interval`, results ignored, until the handle is
  // aborted (at exit). Fails with "无法启动后台下载，请重新打开应用。" when no
  // runtime is attached.
  TextResult<Job> start_reconcile_task(std::chrono::milliseconds interval = kReconcileInterval);

 private:
  struct Runtime;
  std::shared_ptr<const Runtime> runtime() const;
  // start_sync's steps 2 to 6 under the job mutex, after the root was resolved.
  bool launch_job(const TextResult<std::filesystem::path>& root, const std::shared_ptr<const Runtime>& runtime,
                  bool initial_only);
  base::Awaitable<TextResult<>> reconcile_steps(std::shared_ptr<const Runtime> runtime);
  void record_error(std::string text);

  // Takes the job out of its slot, aborts it and waits until it has ended.
  base::Awaitable<void> stop_job();

  const std::filesystem::path root_;
  const std::string selection_key_;
  const account::AccountClient account_;
  const DataSettings settings_;
  std::mutex job_mutex_;
  Job job_;
  std::shared_ptr<std::atomic<bool>> permit_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex state_mutex_;
  DataServiceStatus status_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> switch_{true};
  std::atomic<std::uint8_t> preview_{0};
  mutable std::mutex runtime_mutex_;
  std::shared_ptr<const Runtime> runtime_;
};

}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::EnumDescribe<kestrova::runtime::DataServicePhase> {
  using E = kestrova::runtime::DataServicePhase;
  static constexpr std::string_view name = "DataServicePhase";
  static constexpr std::array spellings{spelling(E::idle, "idle"),           spelling(E::checking, "checking"),
                                        spelling(E::downloading, "downloading"), spelling(E::verifying, "verifying"),
                                        spelling(E::activating, "activating"),   spelling(E::moving, "moving"),
                                        spelling(E::ready, "ready")};
};

template <>
struct kestrova::base::json::EnumDescribe<kestrova::runtime::SubscriptionPreview> {
  using E = kestrova::runtime::SubscriptionPreview;
  static constexpr std::string_view name = "SubscriptionPreview";
  static constexpr std::array spellings{spelling(E::actual, "actual"), spelling(E::free, "free"),
                                        spelling(E::subscribed, "subscribed")};
};
