/*
 * Holds the shared status of the market data and starts, stops and repeats the work that keeps it
 * current. `reconcile` refreshes local data, resumes a pending move, fetches the catalog and,
 * where needed, calls `start_sync`, which ends in `launch_job`, where the job slot and the
 * `running` flag are claimed together. The status, the job slot and the runtime each have their
 * own mutex, and no lock is held across a `co_await` on other work. `attach_runtime` must come
 * first: without a runtime no background work starts. Errors of a pass end up in the status.
 */
#include "kestrova/runtime/market/data_service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/interval.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_move.hpp"
#include "kestrova/runtime/market/data_sync.hpp"
#include "kestrova/runtime/market/data_transfer.hpp"

#ifndef KESTROVA_DATA_HOST
#define KESTROVA_DATA_HOST "data.kestrova.com"
#endif
#ifndef KESTROVA_DATA_OBJECT_SUFFIX
// A replacement must keep the leading dot: the host check in data_store.cpp matches nothing
// against a suffix that lacks it.
#define KESTROVA_DATA_OBJECT_SUFFIX ".r2.cloudflarestorage.com"
#endif

namespace kestrova::runtime {

namespace asio = boost::asio;


ObjectHosts ObjectHosts::build() { return ObjectHosts{KESTROVA_DATA_HOST, KESTROVA_DATA_OBJECT_SUFFIX}; }

// Works on the caller's copy and takes no lock. The sole failure is a location that is not valid
// UTF-8.
TextResult<std::string> status_text(const DataServiceStatus& status) {
  std::optional<std::string> location;
  if (status.location) {
    location = status.location->string();
    // A file system path may hold arbitrary bytes, while JSON text must be Unicode. The test comes
    // before the writer exists, so a failure leaves no half-written object.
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
  // Moving a permit onto itself must not free the flag it still holds. Otherwise the permit held
  // so far is given back before the other one is taken over.
  if (this != &other) {
    if (taken_) taken_->store(false);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

DataPermit::~DataPermit() {
  // An empty `taken_` frees nothing, so the flag is cleared by the permit that still holds it.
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

// Returns a snapshot that may be out of date as soon as the lock is released. The two preview
// fields are overwritten in the copy, so what `status_` holds for them never reaches a caller.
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
  // These numbers are what `set_preview_mode` stores by casting the enum, so a change to the
  // enumerators' order has to be repeated here. Other values count as `actual`.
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

// On return from a join the job has ended, so callers may reset the status without the job writing
// over it. With an empty slot there is nothing to wait for.
asio::awaitable<void> DataService::stop_job() {
  Job job;
  {
    std::lock_guard lock(job_mutex_);
    // Taking the handle out under the lock means one caller gets to abort it. The join happens
    // after the lock is released, since waiting with the mutex held would block everyone who needs
    // the job slot.
    job = std::exchange(job_, nullptr);
  }
  if (!job) co_return;
  job->abort();
  (void)co_await job->join();  // finished, aborted or failed: all the same here
}

asio::awaitable<void> DataService::set_preview_mode(SubscriptionPreview mode) {
  // Stored before the job is stopped, so that a pass running meanwhile already sees the free
  // preview and starts no sync at its last step.
  preview_.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
  if (mode != SubscriptionPreview::free) co_return;
  co_await stop_job();
  std::lock_guard lock(state_mutex_);
  // The figures are reset after the join; the other way round, the ending job could still write
  // progress over the zeros.
  advance_generation();
  status_.running = false;
  status_.error.reset();
  status_.completed_bytes = 0;
  status_.total_bytes = 0;
}

// Touches neither the job slot nor `running`; a job under way is ended by `stop_job`, not here.
void DataService::reset_job() {
  preview_.store(static_cast<std::uint8_t>(SubscriptionPreview::actual), std::memory_order_relaxed);
  std::lock_guard lock(state_mutex_);
  advance_generation();
  status_.catalog.reset();
}

// Starts no new job: it ends the current one and drops the catalog, so that a later pass has to
// fetch it again. `error` and the byte counts stay as they were.
asio::awaitable<void> DataService::restart() {
  set_switch(false);
  co_await stop_job();
  std::lock_guard lock(state_mutex_);
  status_.running = false;
  status_.catalog.reset();
  advance_generation();
}

// Reads the location afresh on each call, on the calling thread. `start_sync` therefore sends it
// to the worker pool.
TextResult<std::filesystem::path> DataService::market_root() const {
  auto location = core::storage_paths::read_market_location(root_, account_.root());
  if (!location) return std::unexpected(std::move(location.error()));
  return std::filesystem::path(location->path);
}

TextResult<std::optional<nlohmann::json>> DataService::current_selection(const std::filesystem::path& root) const {
  return data_index::build(root, selection_key_);
}

TextResult<> DataService::check_ready() {
  if (!signed_in()) return std::unexpected(std::string(kDataSignInRequired));
  // `initial_ready` is read from the status, so the refresh has to come before the look at it
  // below. It runs on the calling thread here, unlike in `reconcile_steps`.
  if (auto refreshed = data_local::refresh(*this); !refreshed) return refreshed;
  if (state().initial_ready) return {};
  return std::unexpected(std::string(kDataNotReady));
}

std::optional<DataPermit> DataService::try_permit() {
  bool expected = false;
  // Of several callers at once, one turns false into true and gets the permit. The others get
  // nothing and do not wait.
  if (!permit_->compare_exchange_strong(expected, true)) return std::nullopt;
  return DataPermit(permit_);
}

// ---- the data tasks --------------------------------------------------------------

struct DataService::Runtime {
  asio::any_io_executor executor;
  // Not owned: the pool has to outlive every task that was given this runtime.
  base::WorkerPool* workers = nullptr;
};

namespace {

// The task bodies own a reference to the service for as long as they run.
asio::awaitable<void> data_service_startup_task(std::shared_ptr<DataService> service, bool check) {
  // Leftovers go first, because the check may start a sync that creates new transfers.
  co_await service->clear_abandoned_transfers();
  if (check) co_await service->startup_check();
}

asio::awaitable<void> data_service_reconcile_loop(std::shared_ptr<DataService> service,
                                                  std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Taken once, outside the loop, so that each due time is worked out from the same start and not
  // from the end of a slow pass.
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    (void)co_await service->reconcile();  // its failure is in `error`
    timer.expires_at(base::next_tick(first, std::chrono::steady_clock::now(), interval));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void DataService::attach_runtime(const asio::any_io_executor& executor, base::WorkerPool& workers) {
  // The runtime is replaced as a whole and never altered, so tasks that hold the earlier one keep
  // a consistent pair of executor and pool.
  auto attached = std::make_shared<const Runtime>(Runtime{executor, &workers});
  std::lock_guard lock(runtime_mutex_);
  runtime_ = std::move(attached);
}

bool DataService::has_runtime() const { return runtime() != nullptr; }

// Null until `attach_runtime` was called. The returned reference stays usable after the lock is
// gone, even if another runtime is attached meanwhile.
std::shared_ptr<const DataService::Runtime> DataService::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_;
}

void DataService::record_error(std::string text) {
  with_state([&](DataServiceStatus& status) { status.error = std::move(text); });
}

// Returns true only if a job was started. The root arrives already resolved, because nothing may
// be awaited or read from disk under the job mutex.
bool DataService::launch_job(const TextResult<std::filesystem::path>& root,
                             const std::shared_ptr<const Runtime>& runtime, bool initial_only) {
  return with_job([&](Job& job) {
    // 2. Looked at again: a job may have started while the root was read.
    if (!signed_in() || (job && !job->is_finished())) return false;
    // 3.
    if (!root) {
      record_error(root.error());
      return false;
    }
    // 4.
    if (!runtime) {
      record_error(std::string(kNoBackgroundRuntime));
      return false;
    }
    // 5.
    const bool claimed = with_state([](DataServiceStatus& status) {
      // Test and claim happen in one `with_state` call, so two parties cannot both find `running`
      // false. The refusal leaves the status, and any earlier error, as it was.
      if (status.running) return false;  // a move is under way
      status.running = true;
      status.phase = DataServicePhase::checking;
      status.error.reset();
      status.completed_bytes = 0;
      status.total_bytes = 0;
      return true;
    });
    if (!claimed) return false;
    // 6. The finished job's handle is dropped; that stops nothing.
    job = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
        runtime->executor, data_sync::run_sync_job(*runtime->workers, shared_from_this(), initial_only)));
    return true;
  });
}

// The answer of the first look can go stale while the root is being read, which is why
// `launch_job` asks again.
asio::awaitable<bool> DataService::start_sync(bool initial_only) {
  auto self = shared_from_this();
  // 1-2. A first look, so that a refused start reads no file.
  const bool refused = with_job([&](Job& job) { return !signed_in() || (job && !job->is_finished()); });
  if (refused) co_return false;
  // 3. The root is file work: on the worker pool. Without a runtime there is
  //    no pool, and step 4 refuses anyway.
  const auto attached = runtime();
  // Without a runtime this error stays in place, and `launch_job` records it as the reason for the
  // refusal.
  TextResult<std::filesystem::path> root = std::unexpected(std::string(kNoBackgroundRuntime));
  if (attached) {
    // The captured reference keeps the service alive while a worker thread runs this.
    auto resolve = [self] { return self->market_root(); };
    root = co_await attached->workers->run_blocking(std::move(resolve));
  }
  // 2-6 under the job mutex.
  co_return launch_job(root, attached, initial_only);
}

asio::awaitable<bool> DataService::sync() { co_return co_await start_sync(false); }

asio::awaitable<TextResult<>> DataService::reconcile_steps(std::shared_ptr<const Runtime> attached) {
  auto self = shared_from_this();
  base::WorkerPool& pool = *attached->workers;
  // 2.
  auto refresh = [self] { return data_local::refresh(*self); };
  if (auto refreshed = co_await pool.run_blocking(std::move(refresh)); !refreshed) co_return refreshed;
  // 3. No initial data: the job decides the rest; no catalog is fetched.
  if (!state().initial_ready) {
    // With automatic sync off, just the initial data is requested: `auto_sync` false gives
    // `start_sync(true)`, and true gives a full sync.
    const bool initial_only = !state().auto_sync;
    (void)co_await start_sync(initial_only);
    co_return TextResult<>{};
  }
  // 4.
  auto pending = [self] { return data_move::resume_pending_move(*self); };
  // An unfinished move is dealt with before a sync can start below. If it fails, the pass ends
  // without asking for the catalog.
  if (auto resumed = co_await pool.run_blocking(std::move(pending)); !resumed) co_return resumed;
  // 5. (The catalog is stored in the status by the fetch.)
  auto catalog = co_await data_sync::fetch_catalog(pool, self);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // 6.
  if (catalog->access.tier == data_sync::kFreeTier || preview_mode() == SubscriptionPreview::free) {
    co_return TextResult<>{};
  }
  // 7. A refused start is no error here.
  const DataServiceStatus snapshot = state();
  if (!data_sync::catalog_covered(snapshot.installed, *catalog) && snapshot.auto_sync && !snapshot.running) {
    (void)co_await start_sync(false);
  }
  co_return TextResult<>{};
}

// Signed out counts as success and leaves the status alone. A failure is both recorded and
// returned, while a success does not clear an earlier `error`.
asio::awaitable<TextResult<>> DataService::reconcile() {
  auto self = shared_from_this();
  // 1.
  if (!signed_in()) co_return TextResult<>{};
  const auto attached = runtime();
  TextResult<> outcome = std::unexpected(std::string(kNoBackgroundRuntime));
  if (attached) outcome = co_await reconcile_steps(attached);
  if (!outcome) record_error(outcome.error());
  co_return outcome;
}

asio::awaitable<void> DataService::startup_check() { (void)co_await reconcile(); }

asio::awaitable<void> DataService::clear_abandoned_transfers() {
  const auto attached = runtime();
  if (!attached) co_return;
  auto clear = [self = shared_from_this()] {
    // Asked for on the worker thread and held until the lambda ends, so it is not kept while the
    // work is queued. If someone else has it, the clean-up is skipped.
    auto permit = self->try_permit();
    if (!permit) return;
    if (auto root = self->market_root()) {
      (void)core::storage_paths::clear_abandoned(*root / data_transfer::kTransfersFolder);
    }
  };
  co_await attached->workers->run_blocking(std::move(clear));
}

// The result tells whether a check was scheduled, not whether a task was. With `auto_sync` off and
// `initial_ready` true, the clean-up still runs and the result is false. An unreadable location
// starts nothing.
bool DataService::spawn_startup_check() {
  if (!market_root()) return false;
  const DataServiceStatus snapshot = state();
  const bool due = snapshot.auto_sync || !snapshot.initial_ready;
  const auto attached = runtime();
  if (!attached) return false;
  // Detached: nobody waits for it or stops it, and the job slot is not used.
  (void)base::spawn_task(attached->executor, data_service_startup_task(shared_from_this(), due));
  return due;
}

// The loop has no end of its own and owns the service, so the caller has to stop it through the
// returned handle. It is not in the job slot, and `stop_job` does not reach it.
TextResult<DataService::Job> DataService::start_reconcile_task(std::chrono::milliseconds interval) {
  const auto attached = runtime();
  if (!attached) return std::unexpected(std::string(kNoBackgroundRuntime));
  return std::make_shared<base::TaskHandle<void>>(
      base::spawn_task(attached->executor, data_service_reconcile_loop(shared_from_this(), interval)));
}

}  // namespace kestrova::runtime
