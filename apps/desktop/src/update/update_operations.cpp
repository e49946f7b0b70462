/*
 * Runs the update check and the update download as coroutines that hand their blocking work to the
 * worker pool. A check waits its turn, takes the operation permit, settles the channel and any
 * held candidate, races the endpoint request against newer requests, and commits the answer in one
 * worker step under the check lock. A download takes the same permit, asks the endpoint again,
 * then transfers, verifies, saves and holds the package. Both report through the phase and records
 * of `Updates`, and both carry the channel flag they read at the start to the end, because the
 * answer belongs to that channel.
 */
#include "update/update_operations.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "shell/command_access.hpp"
#include "shell/update_checks.hpp"
#include "update/update_commands.hpp"
#include "update/update_install.hpp"
#include "update/update_request.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update::update_commands {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

// Runs `work` on the workers with a fresh cancel flag that is set however the caller's wait ends.
template <class R, class F>
boost::asio::awaitable<R> operations_cancellable(base::WorkerPool& workers, F work) {
  // Shared by the coroutine frame and the work: the work may still be running on a worker after
  // the frame is destroyed, and must then find the flag alive and raised.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Raise {
    CancelFlag flag;
    ~Raise() { flag->store(true); }
  } raise{cancel};
  auto run = [work = std::move(work), cancel]() mutable -> R { return work(cancel); };
  co_return co_await workers.run_blocking(std::move(run));
}

// The environment of the installability check: a registered one (tests), else the user's.
InstallEnvironment operations_install_environment(window::AppHandle& app) {
  if (auto registered = app.state<InstallEnvironment>()) return *registered;
  auto host = app.state<shell::DesktopHost>();
  std::function<std::optional<std::string>(std::string_view)> variable;
  if (host && host->variable) variable = host->variable;
  // `of_user` gets a callable even without a host, because calling an empty std::function throws.
  if (!variable) variable = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return InstallEnvironment::of_user(variable);
}

}  // namespace

// Both references are used after suspensions and inside worker closures, so the caller must keep
// them alive until the check has ended.
boost::asio::awaitable<core::TextResult<std::string>> run_check(window::AppHandle& app, Updates& updates,
                                                               bool manual) {
  // Wraps an outcome word as a success value; the error side is kept for texts such as a failed
  // request's.
  const auto word = [](std::string_view outcome) { return core::TextResult<std::string>(std::string(outcome)); };
  auto checks = app.state<UpdateChecks>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!checks || !desktop) co_return std::unexpected(std::string(kUpdateStateMissing));
  const UpdaterSettings settings = updater_settings(app);
  base::WorkerPool& workers = desktop->workers();
  // 1.
  auto ticket = co_await update_checks::await_check(checks->desktop, settings.request_wait);
  // The wait comes before the permit, so a request that is already outdated ends without having
  // blocked another operation.
  if (!ticket) co_return word(kOutcomeSuperseded);
  // 2.
  auto permit = updates.try_operation();
  // The permit lives in this coroutine's frame until the last co_return, so it also covers the
  // worker steps below.
  if (!permit) co_return word(kOutcomeBusy);
  // 3.
  auto read_preview = [&app] { return shell::profile_state::preview_updates(app); };
  auto preview = co_await workers.run_blocking(read_preview);
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  // 4-5. The reset discards a held candidate's files; the candidate check reads it whole.
  auto held = [&app, &updates, manual, flag = *preview]() -> core::TextResult<bool> {
    // Must precede the candidate test: a candidate from the other channel is dropped first, and
    // the check then goes on to the endpoint instead of answering "ready".
    if (updates.status().preview != flag) reset(updates, flag);
    if (!updates.candidate()) return false;
    // An automatic check takes the held candidate as it is; the costlier installability check is
    // left to a manual one.
    if (!manual) return true;
    InstallEnvironment environment = operations_install_environment(app);
    if (auto installable = update_install::check_installable(updates, environment); !installable) {
      return std::unexpected(std::move(installable.error()));
    }
    set_phase(updates, kPhaseReady, 100, std::nullopt);
    return true;
  };
  auto ready = co_await workers.run_blocking(std::move(held));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (*ready) co_return word(kOutcomeReady);
  // 6.
  if (!updates.config()) co_return word(kOutcomeUnconfigured);
  // 7.
  if (!updates.check_due(manual)) {
    co_return word(updates.status().phase == kPhaseAvailable ? kOutcomeAvailable : kOutcomeCached);
  }
  // 8.
  updates.set_last_attempt_now();
  set_phase(updates, kPhaseChecking, 0, std::nullopt);
  // 9. A newer request abandons the request at once.
  std::optional<core::TextResult<std::optional<OfferedUpdate>>> checked;
  {
    // The first side to finish cancels the other. If the counter changes first, the frame of
    // `check_update` ends and its cancel flag is raised, which stops the transfer on the worker.
    auto raced = co_await (check_update(workers, settings, updates, *preview) || ticket->wait_changed());
    if (raced.index() == 0) checked = std::move(std::get<0>(raced));
  }
  // Still empty means that the wait for a newer request won; a failed request would have filled it
  // with an error.
  if (!checked) {
    clear_attempt(updates);
    co_return word(kOutcomeSuperseded);
  }
  // 10. Under the check lock, on a worker (the channel is read again).
  auto finish = [&app, &updates, checks, ticket = *ticket, flag = *preview,
                 checked = std::move(*checked)]() mutable -> core::TextResult<std::string> {
    // Taken inside the worker closure, where nothing suspends, so the lock is held and released on
    // one thread and covers the comparison and the writes together.
    std::lock_guard lock(checks->check_lock);
    if (ticket.changed()) {
      clear_attempt(updates);
      return std::string(kOutcomeSuperseded);
    }
    auto again = shell::profile_state::preview_updates(app);
    if (!again) {
      // Not left "checking": the automatic checks would wait out the spacing for nothing.
      clear_attempt(updates);
      return std::unexpected(std::move(again.error()));
    }
    // For example, the request went out with flag false and the user then switched preview on:
    // `again` is true, so the answer for the old channel is dropped.
    if (*again != flag) {
      clear_attempt(updates);
      return std::string(kOutcomeSuperseded);
    }
    // Failures are looked at only after the superseded tests, so an error of an outdated request
    // is not recorded.
    if (!checked) {
      record_failure(updates, checked.error());
      return std::unexpected(std::move(checked.error()));
    }
    std::optional<FoundUpdate> found;
    // Two layers: the outer result says whether the request worked, the inner optional whether it
    // offered a release.
    if (*checked) found = FoundUpdate{(*checked)->version, (*checked)->notes};
    record_check(updates, found, flag);
    set_phase(updates, found ? kPhaseAvailable : kPhaseIdle, 0, std::nullopt);
    if (!found) {
      updates.reset_failures();
      return std::string(kOutcomeLatest);
    }
    return std::string(kOutcomeAvailable);
  };
  co_return co_await workers.run_blocking(std::move(finish));
}

boost::asio::awaitable<core::TextResult<>> download_update(window::AppHandle& app, Updates& updates) {
  auto checks = app.state<UpdateChecks>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!checks || !desktop) co_return std::unexpected(std::string(kUpdateStateMissing));
  const UpdaterSettings settings = updater_settings(app);
  base::WorkerPool& workers = desktop->workers();
  // 1.
  auto permit = updates.try_operation();
  if (!permit) co_return std::unexpected(std::string(kOperationBusy));
  // 2.
  if (updates.candidate()) co_return core::TextResult<>();
  // 3.
  {
    // The block ends the lock before the first co_await; a suspended coroutine must not keep it.
    std::lock_guard lock(checks->check_lock);
    set_phase(updates, kPhaseDownloading, 0, std::nullopt);
  }
  // (A named closure: GCC 12 destroys a capturing temporary inside a co_await expression twice.)
  auto steps = [&]() -> boost::asio::awaitable<core::TextResult<>> {
    // 4.
    auto read_preview = [&app] { return shell::profile_state::preview_updates(app); };
    auto preview = co_await workers.run_blocking(read_preview);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    // 5-6.
    auto offered = co_await check_update(workers, settings, updates, *preview);
    if (!offered) co_return std::unexpected(std::move(offered.error()));
    // 7.
    std::optional<FoundUpdate> found;
    // Recorded before the transfer, so the status knows the offered version even if the download
    // then fails.
    if (*offered) found = FoundUpdate{(*offered)->version, (*offered)->notes};
    record_check(updates, found, *preview);
    // 8.
    if (!*offered) {
      set_phase(updates, kPhaseIdle, 0, std::nullopt);
      co_return core::TextResult<>();
    }
    // 9-13, on a worker.
    auto fetch = [&updates, settings, update = **offered,
                  flag = *preview](const CancelFlag& cancel) -> core::TextResult<std::shared_ptr<UpdateCandidate>> {
      // Dereferenced without a test because `check_update` offers nothing when there is no
      // configuration, and this closure runs only with an offer.
      const ReleaseConfig& config = *updates.config();
      auto updater = prepare_updater(config, flag, updates.version(), settings);
      if (!updater) return std::unexpected(std::move(updater.error()));
      std::uint64_t received = 0;
      auto package = transfer_package(*updater, update, cancel,
                                      [&](std::uint64_t piece, std::optional<std::uint64_t> announced) {
                                        // Pieces arrive as lengths, so they are summed for the
                                        // progress: 1000 and then 500 give 1500 received.
                                        received += piece;
                                        set_phase(updates, kPhaseDownloading, download_progress(received, announced),
                                                  std::nullopt);
                                      });
      if (!package) return std::unexpected(std::move(package.error()));
      // 10-11.
      set_phase(updates, kPhaseVerifying, 100, std::nullopt);
      // Verification stands between transfer and save, so a package that fails it is not saved.
      // Its specific error is replaced by the text that failed transfers use.
      if (auto verified = update_candidate::verify_signature(*package, update.signature, config.update_public_key);
          !verified) {
        return std::unexpected(std::string(kDownloadFailed));
      }
      // 12.
      auto saved = update_candidate::save(
          updates.root(),
          CandidateRelease{update.notes, updates.instance(), update.version, update.signature, config.update_public_key,
                           flag},
          *package);
      if (!saved) return std::unexpected(std::move(saved.error()));
      return std::make_shared<UpdateCandidate>(std::move(*saved));
    };
    auto candidate =
        co_await operations_cancellable<core::TextResult<std::shared_ptr<UpdateCandidate>>>(workers, std::move(fetch));
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    // 13.
    updates.set_candidate(std::move(*candidate));
    // Set after the candidate is held, so that "ready" is not shown before there is something to
    // install.
    set_phase(updates, kPhaseReady, 100, std::nullopt);
    co_return core::TextResult<>();
  };
  // Each early co_return inside `steps` lands here, which gives one place to record the outcome.
  // `steps` must outlive this await, since the coroutine reads its captures from the closure
  // object.
  auto outcome = co_await steps();
  // 14.
  if (outcome) {
    updates.reset_failures();
  } else {
    record_failure(updates, outcome.error());
  }
  co_return outcome;
}

}  // namespace kestrova::desktop::update::update_commands
