/*
 * Keeps one active runtime, for the guest or for an account, and counts who is using it so that it
 * can be swapped or stopped. Users hold a lease; an update holds a guard, which counts as a lease
 * too. The active runtime, scope, lease count and the switching and updating flags share
 * state_mutex_, while a separate release counter wakes the coroutines waiting for the count to
 * fall. A switch runs deactivate, then activate; an update that suspends the runtime comes back
 * through restore_after_update.
 */
#include "kestrova/runtime/profiles/profiles.hpp"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/wait_queue.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Counts lease and guard releases; a waiter notes the count before it looks
// at the state and waits until the count has moved on.
struct RuntimeProfiles::ReleaseCounter : base::detail::WaitState {
  // Compared only for being different from a noted mark, so its absolute value has no meaning.
  // Read and changed under the mutex of the wait state.
  std::uint64_t count = 0;
};

namespace {

// Must be called before the state is tested. If the mark is 4 and a lease goes back between the
// test and the wait, the count is 5 and the wait is already satisfied; a mark taken after the test
// would miss that release.
std::uint64_t profiles_release_mark(const std::shared_ptr<RuntimeProfiles::ReleaseCounter>& counter) {
  std::lock_guard lock(counter->mutex);
  return counter->count;
}

asio::awaitable<void> profiles_next_release(std::shared_ptr<RuntimeProfiles::ReleaseCounter> counter,
                                            std::uint64_t mark) {
  // Taken before the shared pointer is moved into the wait, because the predicate still has to
  // reach the count afterwards.
  RuntimeProfiles::ReleaseCounter* raw = counter.get();
  co_await base::detail::wait(std::move(counter), [raw, mark] { return raw->count != mark; });
}

TextResult<> profiles_create_directory(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw for a file system error, and a directory that
  // already exists is no error.
  fs::create_directories(path, error);
  if (error) return std::unexpected(core::describe_error(error));
  return {};
}

}  // namespace

// ---- leases and guards -----------------------------------------------------

ProfileLease::ProfileLease(std::shared_ptr<RuntimeProfiles> profiles, std::shared_ptr<ProfileRuntime> runtime)
    : profiles_(std::move(profiles)), runtime_(std::move(runtime)) {}

// The source is left with a null profiles_, so its destructor gives nothing back. lease() depends
// on this: it moves a temporary lease while it holds state_mutex_, and a destructor that did not
// stop early would lock that mutex again and take off a lease still in use.
ProfileLease::ProfileLease(ProfileLease&& other) noexcept
    : profiles_(std::move(other.profiles_)), runtime_(std::move(other.runtime_)) {}

ProfileLease::~ProfileLease() {
  if (!profiles_) return;
  // The runtime reference goes first: a waiter that sees the count reach
  // zero sees no lease still holding the runtime.
  runtime_.reset();
  {
    std::lock_guard lock(profiles_->state_mutex_);
    profiles_->leases_ -= 1;
  }
  profiles_->notify_released();
}

ProfileRuntime& ProfileLease::runtime() const { return *shared_runtime(); }

const std::shared_ptr<ProfileRuntime>& ProfileLease::shared_runtime() const {
  // Reached on a lease that was moved from, since lease() hands out a lease only when there is an
  // active runtime.
  if (!runtime_) throw std::logic_error("active lease");
  return runtime_;
}

ProfileUpdateGuard::ProfileUpdateGuard(std::shared_ptr<RuntimeProfiles> profiles,
                                       std::shared_ptr<ProfileRuntime> runtime)
    : profiles_(std::move(profiles)), runtime_(std::move(runtime)) {}

// Same rule as for the lease: begin_update moves a temporary guard into its optional under
// state_mutex_, and the emptied temporary must not clear updating_ or lower the count.
ProfileUpdateGuard::ProfileUpdateGuard(ProfileUpdateGuard&& other) noexcept
    : profiles_(std::move(other.profiles_)), runtime_(std::move(other.runtime_)) {}

ProfileUpdateGuard::~ProfileUpdateGuard() {
  if (!profiles_) return;
  {
    std::lock_guard lock(profiles_->state_mutex_);
    profiles_->updating_ = false;
    profiles_->leases_ -= 1;
    profiles_->notify_released();
  }
  runtime_.reset();
  profiles_.reset();
}

// Also called when no lease went back but switching_ was set, so that waiters test the state
// again. A changed count therefore means "look again", not "a lease is free".
void RuntimeProfiles::notify_released() {
  std::vector<base::detail::Waiter> woken;
  {
    std::lock_guard lock(released_->mutex);
    released_->count += 1;
    // The waiters are taken out under the mutex but resumed after it is unlocked: a resumed
    // coroutine loops back to profiles_release_mark, which locks the same mutex.
    woken = released_->waiters.take_all();
  }
  base::detail::resume_all(std::move(woken));
}

// ---- idle test and scope ---------------------------------------------------

TextResult<bool> is_idle(ProfileRuntime& runtime) {
  // Tries the gate and does not wait for it, as a held gate already means busy. Once taken, it
  // stays held until the return, so the handle list and the stored runs are both read under it.
  auto gate = runtime.execution_gate().try_lock();
  if (!gate) return false;
  if (runtime.execution_gate().poisoned()) return std::unexpected(std::string(kPoisonedGate));
  // A probe or turn whose handle is still in the list makes the runtime busy
  // even while nobody holds the gate.
  if (gate->any_running()) return false;
  // The store is asked as well, because a run may be recorded as active there without a running
  // handle in the list. A failed query is an error, not an idle runtime.
  auto runs = runtime.with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  if (!runs) return std::unexpected(runs.error().display());
  return runs->empty();
}

std::string profiles::scope_of(const AccountClient& client, std::string_view account) {
  // The separator keeps pairs such as "ab" with "c" and "a" with "bc" apart: "ab|c" and "a|bc" are
  // hashed, not "abc" twice. activate finds the account's folders by this value, so a changed
  // format would give a known account another scope.
  return base::sha256_hex(client.account_namespace() + "|" + std::string(account));
}

// ---- construction, lease, activation ----------------------------------------

RuntimeProfiles::RuntimeProfiles(ProfileConfig base, ProviderCatalog catalog, RuntimeFunctions functions,
                                 ProfileTimings timings, core::CacheLease guest_directory)
    : base_(std::move(base)),
      catalog_(std::move(catalog)),
      functions_(std::move(functions)),
      timings_(timings),
      guest_directory_(std::move(guest_directory)),
      released_(std::make_shared<ReleaseCounter>()) {}

RuntimeProfiles::~RuntimeProfiles() = default;

TextResult<std::shared_ptr<RuntimeProfiles>> RuntimeProfiles::create(ProfileConfig base, ProviderCatalog catalog,
                                                                     RuntimeFunctions functions,
                                                                     ProfileTimings timings) {
  // Set once, before profile_dir is replaced for a guest or an account. Configurations copied from
  // base_ thus keep the common root here.
  base.device_root = base.profile_dir;
  const fs::path root = base.profile_dir;
  if (auto made = profiles_create_directory(root); !made) return std::unexpected(std::move(made.error()));
  const fs::path temp = core::storage_paths::temp_dir(root);
  if (auto made = profiles_create_directory(temp); !made) return std::unexpected(std::move(made.error()));
  // The guests of earlier starts go with their release; what a killed start left (a guest
  // nobody holds, or one cut short while it was made) goes before the new one comes. Failing
  // that, the start goes on: the retention sweeps the folder too.
  auto guest = core::storage_paths::take_ephemeral_directory(temp / "guests");
  if (!guest) return std::unexpected(std::move(guest.error()));

  // Copied before base is moved into the new object below.
  ProfileConfig guest_config = base;
  guest_config.scope_key = std::string(kGuestScope);
  guest_config.profile_dir = guest->path();
  guest_config.cache_dir = guest->path() / "cache";
  guest_config.log_dir = guest->path() / "logs";
  guest_config.temp_dir = guest->path() / "temp";
  guest_config.startup_model.reset();
  guest_config.account_tool_path.reset();

  // The object must be owned by a shared pointer, because lease() calls shared_from_this(). It
  // also takes over the guest directory lease, which it holds for its whole life.
  std::shared_ptr<RuntimeProfiles> profiles(
      new RuntimeProfiles(std::move(base), std::move(catalog), std::move(functions), timings, std::move(*guest)));
  auto runtime = profiles->open_runtime(std::move(guest_config));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // No lock is needed here, as the object has not been returned to anyone yet.
  profiles->scope_ = std::string(kGuestScope);
  profiles->active_ = std::move(*runtime);
  return profiles;
}

TextResult<std::shared_ptr<ProfileRuntime>> RuntimeProfiles::open_runtime(ProfileConfig config) const {
  // Changes no member, so activate and restore_after_update run it without state_mutex_ and lock
  // only to publish the result.
  return ProfileRuntime::open(std::move(config), catalog_, functions_);
}

std::string RuntimeProfiles::scope() const {
  std::lock_guard lock(state_mutex_);
  return scope_;
}

bool RuntimeProfiles::is_switching() const {
  std::lock_guard lock(state_mutex_);
  return switching_;
}

std::uint64_t RuntimeProfiles::lease_count() const {
  std::lock_guard lock(state_mutex_);
  // Includes the update guard: two leases and a guard give 3.
  return leases_;
}

bool RuntimeProfiles::is_updating() const {
  std::lock_guard lock(state_mutex_);
  return updating_;
}

// The flags are tested and the count raised under one lock. Once switching_ or updating_ is set no
// new lease can slip in, so a coroutine waiting for the count sees it only fall.
TextResult<ProfileLease> RuntimeProfiles::lease() {
  std::lock_guard lock(state_mutex_);
  if (switching_) return std::unexpected(std::string(kLeaseSwitching));
  if (updating_) return std::unexpected(std::string(kLeaseUpdating));
  if (!active_) return std::unexpected(std::string(kNoActiveRuntime));
  leases_ += 1;
  return ProfileLease(shared_from_this(), active_);
}

TextResult<std::shared_ptr<ProfileRuntime>> RuntimeProfiles::activate(const std::optional<std::string>& account,
                                                                      const std::shared_ptr<AccountClient>& client) {
  // Refused before anything is opened or changed, since the scope of an account is computed with
  // its client.
  if (account && !client) return std::unexpected(std::string(kAccountClientMissing));
  const std::string scope = account ? profiles::scope_of(*client, *account) : std::string(kGuestScope);
  const fs::path& root = base_.profile_dir;
  ProfileConfig config = base_;
  config.scope_key = scope;
  if (account) {
    auto dir = core::storage_paths::account_dir(root, scope);
    if (!dir) return std::unexpected(std::move(dir.error()));
    config.profile_dir = std::move(*dir);
  } else {
    config.profile_dir = guest_directory_.path();
  }
  const fs::path name = config.profile_dir.filename();
  // The file name is empty for an empty path or one that ends in a separator, such as "a/b/".
  // Joined below, an empty name would give the common log and temp folders in place of the
  // account's own.
  if (name.empty()) return std::unexpected(std::string(kInvalidAccountFolder));
  config.startup_model.reset();
  if (account) {
    auto cache = core::storage_paths::account_cache_dir(root, scope);
    if (!cache) return std::unexpected(std::move(cache.error()));
    config.cache_dir = std::move(*cache);
    config.log_dir = core::storage_paths::logs_dir(root) / name;
    config.temp_dir = core::storage_paths::temp_dir(root) / name;
  } else {
    // The guest keeps everything in its own folder, which is new at every start.
    config.account_tool_path.reset();
    config.cache_dir = config.profile_dir / "cache";
    config.log_dir = config.profile_dir / "logs";
    config.temp_dir = config.profile_dir / "temp";
  }
  auto runtime = open_runtime(std::move(config));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Done before the runtime becomes active, so a new lease cannot get an account runtime that
  // still lacks its web search.
  if (account) (*runtime)->install_web_search(client->clone());
  {
    std::lock_guard lock(state_mutex_);
    // Runtime, scope and flag change in one locked step, so lease() does not open up before the
    // new pair is in place. An error further up leaves all three as they were, and leases stay
    // refused if deactivate had set switching_.
    active_ = *runtime;
    scope_ = scope;
    switching_ = false;
  }
  return std::move(*runtime);
}

TextResult<std::shared_ptr<ProfileRuntime>> RuntimeProfiles::restore_after_update(
    const std::shared_ptr<AccountClient>& client) {
  ProfileConfig config;
  {
    std::lock_guard lock(saved_mutex_);
    if (!saved_) return std::unexpected(std::string(kNoSavedSession));
    // Copied, not moved: saved_ is cleared only after the runtime has opened, so a failed restore
    // can be tried again.
    config = *saved_;
  }
  auto runtime = open_runtime(std::move(config));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // scope() locks state_mutex_ itself and must stay outside the locked block below. The scope is
  // not set here, as the suspended session keeps its own.
  if (scope() != kGuestScope && client) (*runtime)->install_web_search(client->clone());
  {
    std::lock_guard lock(state_mutex_);
    active_ = *runtime;
    switching_ = false;
    // The one place that holds both mutexes. Code that needs both must take state_mutex_ first as
    // well, or two threads could block each other.
    std::lock_guard saved_lock(saved_mutex_);
    saved_.reset();
  }
  return std::move(*runtime);
}

// ---- waits -----------------------------------------------------------------

asio::awaitable<void> ProfilesAsync::wait_released(std::shared_ptr<RuntimeProfiles> profiles) {
  // Each release wakes the waiter, not just the last one: with three leases it may test at 2 and 1
  // before it ends at 0. The lock is dropped before the await, so that leases can go back
  // meanwhile.
  for (;;) {
    const std::uint64_t mark = profiles_release_mark(profiles->released_);
    {
      std::lock_guard lock(profiles->state_mutex_);
      if (profiles->leases_ == 0) co_return;
    }
    co_await profiles_next_release(profiles->released_, mark);
  }
}

asio::awaitable<void> ProfilesAsync::deactivate(std::shared_ptr<RuntimeProfiles> profiles) {
  {
    std::lock_guard lock(profiles->state_mutex_);
    // Stays set when this coroutine ends, so leases are refused until a new runtime is published.
    profiles->switching_ = true;
    if (profiles->active_) profiles->active_->set_closing();
  }
  // An update guard waiting for exclusive use gives up at once, not at its bound.
  profiles->notify_released();
  // A leaked lease would block the exit for ever: the wait has a bound.
  const bool released = co_await base::with_timeout(wait_released(profiles), profiles->timings_.deactivate_wait);
  if (!released) std::cerr << "等待账户运行时的租约归还超时，继续关闭\n";
  std::shared_ptr<ProfileRuntime> runtime;
  {
    std::lock_guard lock(profiles->state_mutex_);
    // Taken out under the lock, so a later deactivate finds nothing to shut down. After a timeout
    // a late lease still has its own shared pointer to the runtime.
    runtime = std::move(profiles->active_);
    profiles->active_.reset();
  }
  if (!runtime) co_return;
  if (!profiles->functions_.shutdown_runtime) {
    std::cerr << kShutdownMissing << '\n';
    co_return;
  }
  RuntimeTask shutdown = profiles->functions_.shutdown_runtime(std::move(runtime));
  // The task may come without a state, and then there is nothing to join. The result of the join
  // is dropped.
  if (shutdown.state()) (void)co_await shutdown.state()->handle.join();
}

asio::awaitable<bool> ProfilesAsync::wait_exclusive(ProfileUpdateGuard& guard) {
  std::shared_ptr<RuntimeProfiles> profiles = guard.profiles_;
  for (;;) {
    const std::uint64_t mark = profiles_release_mark(profiles->released_);
    {
      std::lock_guard lock(profiles->state_mutex_);
      if (profiles->switching_) co_return false;
      // The remaining lease is the guard's own. With two leases open the count starts at 3, and
      // the wait ends when both are back.
      if (profiles->leases_ == 1) co_return true;
    }
    co_await profiles_next_release(profiles->released_, mark);
  }
}

asio::awaitable<TextResult<std::optional<ProfileUpdateGuard>>> ProfilesAsync::begin_update(
    std::shared_ptr<RuntimeProfiles> profiles) {
  using Result = TextResult<std::optional<ProfileUpdateGuard>>;
  std::optional<ProfileUpdateGuard> guard;
  {
    std::lock_guard lock(profiles->state_mutex_);
    // An empty result means "not now" and an error means a failure; callers must tell them apart.
    if (profiles->switching_ || profiles->updating_) co_return Result(std::nullopt);
    if (!profiles->active_) co_return Result(std::unexpected(std::string(kNoActiveRuntime)));
    auto idle = is_idle(*profiles->active_);
    if (!idle) co_return Result(std::unexpected(std::move(idle.error())));
    if (!*idle) co_return Result(std::nullopt);
    // Flag and count go up together with the guard that takes them back. From here on each early
    // return releases them through its destructor.
    profiles->updating_ = true;
    profiles->leases_ += 1;
    guard.emplace(ProfileUpdateGuard(profiles, profiles->active_));
  }
  const std::optional<bool> exclusive =
      co_await base::with_timeout(wait_exclusive(*guard), profiles->timings_.update_wait);
  if (!exclusive || !*exclusive) co_return Result(std::nullopt);  // the guard ends here
  // Tested again because a lease taken before updating_ was set could have started work during the
  // wait.
  auto idle = is_idle(guard->runtime());
  if (!idle) co_return Result(std::unexpected(std::move(idle.error())));
  if (!*idle) co_return Result(std::nullopt);
  co_return Result(std::move(guard));
}

asio::awaitable<SuspendResult> ProfilesAsync::suspend_for_update(std::shared_ptr<RuntimeProfiles> profiles,
                                                                 bool force, bool busy) {
  std::shared_ptr<ProfileRuntime> runtime;
  {
    std::lock_guard lock(profiles->state_mutex_);
    if (profiles->switching_) co_return SuspendResult(std::unexpected(std::string(kSuspendSwitching)));
    if (!profiles->active_) co_return SuspendResult(std::unexpected(std::string(kNoActiveRuntime)));
    runtime = profiles->active_;
    profiles->switching_ = true;
  }
  // Wakes a begin_update still waiting for exclusive use. It sees switching_, gives up and drops
  // its guard, whose lease would otherwise hold up the wait below.
  profiles->notify_released();
  const bool released = co_await base::with_timeout(wait_released(profiles), profiles->timings_.suspend_wait);
  // Read after the wait, so runs that ended in the meantime no longer count. A failed query stops
  // the suspend even when it is forced.
  auto runs = runtime->with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  auto leave_switching = [&] {
    std::lock_guard lock(profiles->state_mutex_);
    profiles->switching_ = false;
  };
  if (!runs) {
    leave_switching();
    co_return SuspendResult(std::unexpected(runs.error().display()));
  }
  // Force skips the lease timeout, the active runs, the caller's busy flag and the terminal
  // question.
  if (!force) {
    if (!released || !runs->empty() || busy) {
      leave_switching();
      co_return SuspendResult(NotIdle{});
    }
    // A terminal running a command ends with the runtime: ask first. A
    // shell at its prompt is no work in progress.
    if (!profiles->functions_.terminals_busy) {
      leave_switching();
      co_return SuspendResult(std::unexpected(std::string(kTerminalsActiveMissing)));
    }
    if (co_await profiles->functions_.terminals_busy(*runtime)) {
      leave_switching();
      co_return SuspendResult(NotIdle{});
    }
  }
  {
    std::lock_guard lock(profiles->saved_mutex_);
    // This is what restore_after_update opens again. switching_ stays set on success, so no lease
    // is given out until then.
    profiles->saved_ = runtime->config();
  }
  co_return SuspendResult(Suspended{std::move(runtime)});
}

}  // namespace kestrova::runtime
