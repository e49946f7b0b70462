/*
 * Keeps the state of research release updates in "online.json" and runs the two operations that
 * change it, the check and the download. A read merges the stored record with the active release,
 * the selected release and the retention result, so callers get a corrected state rather than the
 * raw file. Both operations take the studio's update lock and do their file and network work
 * through the worker pool. A check leaves the release it found in "available-release.json"; a
 * download reads that file back, verifies and installs the package, and names it in
 * "selected-release.json", which later reads compare with the active version.
 */
#include "studio/studio_online.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/semver.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "shell/release_service.hpp"
#include "shell/update_checks.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::studio::studio_online {

namespace fs = std::filesystem;

namespace {

// Uses lstat, which does not follow links: a symbolic link, a folder and a missing file all answer
// false, and the readers below then treat the file as absent.
bool online_regular_file(const fs::path& path) {
  struct stat file {};
  return ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

// A clock set before 1970 gives a negative time, which a plain cast would turn into a huge one: -1
// becomes 0 here, not 18446744073709551615.
std::uint64_t now_unsigned() {
  const std::int64_t now = base::now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

core::TextResult<> write_online(const core::ResearchPaths& paths, const OnlineStatus& status) {
  return core::write_json_atomically(core::storage_paths::state_dir(paths) / "online.json", status);
}

// Sent without a payload once a check or download has written its result, so a listener has to
// read the state itself.
constexpr std::string_view kOnlineChanged = "studio-online-changed";

}  // namespace

// Starts from the stored record and corrects it step by step. The corrections live in the returned
// value; "online.json" is not rewritten here, so the file may lag behind until an operation writes
// it.
core::TextResult<OnlineStatus> read_online_state(const core::ResearchPaths& paths) {
  const fs::path state = core::storage_paths::state_dir(paths);
  // 1.
  OnlineStatus status;
  if (online_regular_file(state / "online.json")) {
    auto text = core::project_files::read_source_file(state, "online.json");
    // A file that cannot be read fails the whole call, unlike one that is read but does not parse,
    // which is set aside below.
    if (!text) return std::unexpected(std::move(text.error()));
    auto read = core::read_json_text<OnlineStatus>(*text);
    if (read) {
      status = std::move(*read);
    } else {
      // The state of the update checks is rebuilt by the next check: a file the reader refuses
      // goes aside, and the state starts again as if it were absent.
      auto moved = core::set_aside_unreadable(state / "online.json");
      if (!moved) return std::unexpected(std::string(kOnlineStateInvalid));
    }
  }
  // 2-5.
  auto release = studio_activation::read_active(paths);
  if (!release) return std::unexpected(std::move(release.error()));
  // What a check found holds for the release that was active at the time. Once another version is
  // active, the results are dropped, and the zero in `attempted_at` makes is_fresh call for a new
  // check unless an update is already requested.
  if (status.current != release->version) {
    status.checked = false;
    status.checked_at.reset();
    status.attempted_at = 0;
    status.phase.clear();
    status.notes.reset();
    status.available.reset();
    status.error.reset();
  }
  status.current = release->version;
  // A version that is already active is not offered as an update to itself.
  if (status.available == status.current) status.available.reset();
  // 6.
  auto selected = studio_activation::selected_release_dir(paths);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // The stored flag is ignored and derived anew: a selected 1.4.0 over an active 1.3.0 gives true,
  // an equal or older selection gives false. Reading the selected manifest also checks the files
  // it lists, so a damaged selection fails the whole read.
  status.requested = false;
  if (*selected) {
    auto chosen = studio_download::read_release_manifest(**selected);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto chosen_version = base::semver::parse(chosen->version);
    if (!chosen_version) return std::unexpected(std::move(chosen_version.error()));
    auto current_version = base::semver::parse(status.current);
    if (!current_version) return std::unexpected(std::move(current_version.error()));
    status.requested = base::semver::compare(*chosen_version, *current_version) > 0;
  }
  // 7.
  if (online_regular_file(state / "retention.json")) {
    auto text = core::project_files::read_source_file(state, "retention.json");
    if (!text) return std::unexpected(std::move(text.error()));
    // Only a file that parses says anything about the maintenance.
    auto value = core::read_json_text<nlohmann::json>(*text);
    if (value) status.maintenance_error.reset();
    // A parsed file without a text `error`, such as {"error": null}, leaves the message cleared by
    // the line above.
    if (value && value->is_object()) {
      const auto found = value->find("error");
      if (found != value->end() && found->is_string()) status.maintenance_error = found->get<std::string>();
    }
  }
  return status;
}

// Lays the settings and the running build over the stored state. Nothing is written back, so the
// changes below last for this answer alone.
core::TextResult<OnlineStatus> online_status(window::AppHandle& app, runtime::ProfileRuntime& runtime) {
  // 1-2.
  auto status = read_online_state(runtime::studio_paths::research_layout(runtime));
  if (!status) return status;
  status->disabled = studio_runtime::studio_source_override(runtime.config()).has_value();
  // 3.
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Results found on the other channel are hidden. `preview` keeps its stored value, and that
  // difference is what makes is_fresh answer false at the next check.
  if (status->preview != settings->preview_updates) {
    status->checked = false;
    status->checked_at.reset();
    status->notes.reset();
    status->available.reset();
    status->error.reset();
  }
  // 4. Only while no update operation holds the studio.
  auto studio = app.state<Studio>();
  if (!studio) return status;
  {
    // The lock is a probe, given back at the end of this block. While an operation holds it, the
    // stored phase, such as "downloading", is current and is answered as it stands. Once it is
    // free, a phase left in the file by an interrupted operation is stale, which is why it is
    // cleared next.
    auto free = studio->update_lock().try_lock();
    if (!free) return status;
  }
  status->phase.clear();
  const StudioBuildStatus build = studio_runtime::status(*studio);
  const bool working = build.phase == "waiting" || build.phase == "building";
  // A release being built counts as requested even where the comparison in read_online_state said
  // no.
  if (build.revision.starts_with("release:") && working) {
    status->requested = true;
    status->error.reset();
  }
  // A bound development source's failed build is its page's code problem
  // (the page repair status), not an update left unfinished.
  if (build.phase == "error" && !status->error && !status->disabled) status->error = std::string(kUnfinishedUpdate);
  // A build in progress shows its own phase and hides older errors; a requested release that is
  // not being built shows as "waiting".
  if (working) {
    status->phase = build.phase;
    status->error.reset();
  } else if (status->requested) {
    status->phase = "waiting";
  }
  return status;
}

// Reads the state again and changes one field of it. Failures are ignored on purpose: a progress
// figure that cannot be stored must not stop the download that reports it.
void record_progress(const core::ResearchPaths& paths, std::uint8_t progress) {
  auto status = read_online_state(paths);
  if (!status) return;
  status->progress = progress;
  (void)core::write_json_atomically(core::storage_paths::state_dir(paths) / "online.json", *status);
}

}  // namespace kestrova::desktop::studio::studio_online

namespace kestrova::desktop::studio::studio_online {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Moves `work` to the worker pool and resumes with its result. Without a DesktopRuntime in the app
// state it runs in place and blocks the calling thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_workers(window::AppHandle& app, F work) {
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!desktop) co_return work();
  co_return co_await desktop->workers().run_blocking(std::move(work));
}

}  // namespace

// The digest is part of the key, so a package replaced under the same address gets a new key and
// does not inherit the old one's failure mark. An asset without a digest gives its address and a
// trailing space.
std::string package_key(const Asset& asset) {
  return asset.browser_download_url + " " + asset.digest.value_or("");
}

// Decides whether an unforced check may answer from the stored state. A requested update counts as
// fresh whatever its age; another channel, or an `attempted_at` of zero, counts as stale.
bool is_fresh(const OnlineStatus& status, bool preview, std::uint64_t now) {
  if (status.requested) return true;
  if (status.preview != preview || status.attempted_at == 0) return false;
  // A clock that went back gives age 0 instead of wrapping: attempted at 5000 and now 4000 counts
  // as just attempted. An age equal to the limit is already stale.
  const std::uint64_t age = now > status.attempted_at ? now - status.attempted_at : 0;
  return age < (status.error ? kFreshAfterErrorMs : kFreshMs);
}

// Runs in three parts under one update lock: `begin` records the attempt, the fetch races against
// newer requests, and `finish` stores the outcome. `app` and `runtime` are references and must
// outlive the coroutine, and `runtime` must be owned by a shared_ptr, since shared_from_this
// throws otherwise.
boost::asio::awaitable<core::TextResult<OnlineStatus>> check_release(window::AppHandle& app,
                                                                     runtime::ProfileRuntime& runtime, bool force,
                                                                     std::chrono::milliseconds wait) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  auto checks = app.state<update::UpdateChecks>();
  auto studio = app.state<Studio>();
  if (!checks || !studio) co_return std::unexpected(std::string(kChecksMissing));
  // 1.
  auto ticket = co_await update::update_checks::await_check(checks->research, wait);
  // (Named closures: GCC 12 destroys a capturing temporary inside a co_await
  // expression twice.)
  if (!ticket) {
    // Without a ticket this call sends no request and answers the state as it is stored by now.
    auto reread = [paths] { return read_online_state(paths); };
    co_return co_await on_workers(app, std::move(reread));
  }
  // 2-3. An older check that still holds the lock has given way to this
  // one (it saw the request counter move) and is only writing that down:
  // the newer request waits for it rather than being refused, or a
  // superseded check still wrapping up on a busy machine would turn both
  // requests away. A download or installation holding the lock refuses at
  // once. A check holds the lock under its request's number (the lock
  // knows its holder from the instant it is taken or handed on).
  std::uint64_t holder = 0;
  auto guard = studio->update_lock().try_lock(ticket->number(), &holder);
  // Request 7 waits for holder 6, but is refused at once when the holder is 8 or 0. If the wait
  // runs out, the guard stays empty and the next test answers kUpdateBusy.
  if (!guard && holder != 0 && holder < ticket->number()) {
    guard = co_await base::with_timeout(studio->update_lock().lock(ticket->number()), kGivingWayWait);
  }
  if (!guard) co_return std::unexpected(std::string(kUpdateBusy));
  // Tested under the lock and before the first write, so a refused check leaves the stored state
  // alone.
  if (studio_runtime::studio_source_override(runtime.config())) {
    co_return std::unexpected(std::string(kCheckWhileDevelopment));
  }
  // 4-7.
  struct Start {
    OnlineStatus status;
    bool preview = false;
    // Set when the stored state is recent enough: `status` is then the answer and no request goes
    // out.
    bool fresh = false;
  };
  // The work keeps the runtime alive: a check that the exit cuts short
  // lets go of its lease while its worker goes on.
  auto begin = [held = runtime.shared_from_this(), paths, force]() -> core::TextResult<Start> {
    runtime::ProfileRuntime& runtime = *held;
    auto release = studio_activation::read_active(paths);
    if (!release) return std::unexpected(std::move(release.error()));
    auto settings = runtime::general_settings::load(runtime);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto stored = read_online_state(paths);
    if (!stored) return std::unexpected(std::move(stored.error()));
    Start start{*stored, settings->preview_updates, false};
    if (!force && is_fresh(*stored, start.preview, now_unsigned())) {
      start.fresh = true;
      return start;
    }
    OnlineStatus& next = start.status;
    next.current = release->version;
    next.preview = start.preview;
    next.phase = "checking";
    next.progress.reset();
    // The attempt is written before the request is sent, so a check cut short still counts for
    // is_fresh. The older offer is wiped in the same write, and with `checked` false a download is
    // refused until a check has completed.
    next.attempted_at = now_unsigned();
    next.notes.reset();
    next.available.reset();
    next.error.reset();
    next.maintenance_error.reset();
    next.checked = false;
    next.disabled = false;
    next.requested = false;
    if (auto written = write_online(paths, next); !written) return std::unexpected(std::move(written.error()));
    return start;
  };
  auto started = co_await on_workers(app, std::move(begin));
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (started->fresh) co_return started->status;
  // 8. The request races against newer requests.
  auto service = app.state<update::ReleaseService>();
  using Fetched = std::expected<std::optional<GithubRelease>, std::string>;
  // Captures by value, because the blocking request can go on running in its worker after the race
  // below is lost.
  auto fetch = [service, current = started->status.current, preview = started->preview]() -> Fetched {
    if (!service) return std::unexpected(std::string(studio_download::kCheckUnavailable));
    return studio_download::fetch_release_info(service->client(), current, preview);
  };
  std::optional<Fetched> outcome;
  {
    // Index 0 means the fetch ended first. If the ticket changed first, `outcome` stays empty, and
    // `finish` reads that as superseded.
    auto raced = co_await (on_workers(app, std::move(fetch)) || ticket->wait_changed());
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  }
  // 9-12, under the check lock, on a worker.
  auto finish = [&app, held = runtime.shared_from_this(), checks, paths, status = started->status,
                 preview = started->preview, outcome = std::move(outcome),
                 ticket = *ticket]() mutable -> core::TextResult<OnlineStatus> {
    runtime::ProfileRuntime& runtime = *held;
    // The download takes the same lock for its opening test, so it does not see this state half
    // decided.
    std::lock_guard lock(checks->check_lock);
    status.phase.clear();
    // Loaded a second time, since the channel may have been switched while the request was
    // running.
    auto settings = runtime::general_settings::load(runtime);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // 10. Superseded: the next check runs whatever the freshness.
    if (!outcome || ticket.changed() || settings->preview_updates != preview) {
      // Zero makes is_fresh answer false, so the next check is not held back by this one. A result
      // that did arrive is dropped, as it belongs to an older request or another channel.
      status.attempted_at = 0;
      if (auto written = write_online(paths, status); !written) return std::unexpected(std::move(written.error()));
      return status;
    }
    // 11.
    if (!*outcome) {
      // A failed fetch is part of the state, not a failure of this call. `checked` stays false,
      // and `attempted_at` stays set, so is_fresh applies the limit for errors.
      status.error = std::move(outcome->error());
    } else {
      status.checked = true;
      status.checked_at = now_unsigned();
      // The value has three layers: no outcome is a superseded check, an error is a failed fetch,
      // and an empty optional is a completed check that found nothing newer. That last case ends
      // with `checked` true and nothing available.
      if (const std::optional<GithubRelease>& release = **outcome) {
        auto asset = studio_download::release_asset_url(*release, preview);
        if (!asset) return std::unexpected(std::move(asset.error()));
        // The version is stored without the tag's "v": "v1.4.0" becomes "1.4.0", the form that
        // download_release compares with its argument.
        status.available = asset->version_text;
        if (release->body) status.notes = std::string(base::truncate_to_scalars(*release->body, kNotesLimit));
        // Written before "online.json" names the version, so an offered version already has its
        // record on disk. The record keeps the full notes, which are shortened in the status.
        if (auto written = core::write_json_atomically(
                core::storage_paths::state_dir(paths) / "available-release.json", *release);
            !written) {
          return std::unexpected(std::move(written.error()));
        }
      }
    }
    // 12.
    if (auto written = write_online(paths, status); !written) return std::unexpected(std::move(written.error()));
    // Sent after the write, so a listener that reads the state at once finds the new result.
    app.emit(kOnlineChanged, nullptr);
    return status;
  };
  auto finished = co_await on_workers(app, std::move(finish));
  co_return finished;
}

// Fetches, verifies and selects the release that the last check offered. A failure in the package
// steps comes back as a status with its `error` set; a refusal before them, or a state that cannot
// be read or written, is a failed result.
boost::asio::awaitable<core::TextResult<OnlineStatus>> download_release(window::AppHandle& app,
                                                                        runtime::ProfileRuntime& runtime,
                                                                        std::string version) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  auto checks = app.state<update::UpdateChecks>();
  auto studio = app.state<Studio>();
  if (!checks || !studio) co_return std::unexpected(std::string(kChecksMissing));
  // 1-2.
  auto guard = studio->update_lock().try_lock();
  if (!guard) co_return std::unexpected(std::string(kUpdateBusy));
  if (studio_runtime::studio_source_override(runtime.config())) {
    co_return std::unexpected(std::string(kUpdateWhileDevelopment));
  }
  auto service = app.state<update::ReleaseService>();
  // The download client's development settings, as the desktop reads its others.
  auto host = app.state<shell::DesktopHost>();
  studio_download::DownloadSettings transfer =
      host ? studio_download::download_settings(host->variable) : studio_download::DownloadSettings{};
  // As in the check: the work keeps the runtime alive.
  auto work = [&app, held = runtime.shared_from_this(), checks, service, paths, version,
               transfer = std::move(transfer)]() -> core::TextResult<OnlineStatus> {
    runtime::ProfileRuntime& runtime = *held;
    // 3-5.
    OnlineStatus start;
    bool preview = false;
    {
      // Held for the decision and the first write, then released, so a long transfer does not keep
      // it.
      std::lock_guard lock(checks->check_lock);
      auto stored = read_online_state(paths);
      if (!stored) return std::unexpected(std::move(stored.error()));
      auto settings = runtime::general_settings::load(runtime);
      if (!settings) return std::unexpected(std::move(settings.error()));
      preview = settings->preview_updates;
      // The request must match a completed check without error on the present channel: with 1.4.0
      // on offer, asking for 1.3.0 answers kCheckAgain.
      if (stored->preview != preview || !stored->checked || stored->error || stored->available != version) {
        return std::unexpected(std::string(kCheckAgain));
      }
      start = std::move(*stored);
      start.phase = "downloading";
      start.progress = 0;
      if (auto written = write_online(paths, start); !written) return std::unexpected(std::move(written.error()));
    }
    // 6.
    auto git = runtime.managed_git();
    if (!git) return std::unexpected(std::move(git.error()));
    // 7-16: any failure ends in the retry text.
    auto selected = [&]() -> core::TextResult<Release> {
      const fs::path state = core::storage_paths::state_dir(paths);
      auto text = core::project_files::read_source_file(state, "available-release.json");
      if (!text) return std::unexpected(std::move(text.error()));
      // The file has two shapes, the identifier of a stored release as a JSON string or the
      // release record a check wrote, so it is parsed as plain JSON before either is assumed.
      auto value = core::read_json_text<nlohmann::json>(*text);
      if (!value) return std::unexpected(std::move(value.error()));
      // 8. A release already stored: nothing to download.
      if (value->is_string()) {
        const std::string id = value->get<std::string>();
        // The identifier goes on to name a folder. Requiring 64 hexadecimal digits rules out path
        // separators and dots.
        const bool hexadecimal = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        if (!hexadecimal) return std::unexpected(std::string(kReleaseIdInvalid));
        auto folder = core::storage_paths::release_dir(paths, id);
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto release = studio_download::read_release_manifest(*folder);
        if (!release) return release;
        // A release already in the store passes the same commit check as a downloaded one.
        if (auto verified = studio_activation::verify_official_commit(*git, paths.research, *folder, *release);
            !verified) {
          return std::unexpected(std::move(verified.error()));
        }
        if (release->version != version) return std::unexpected(std::string(kVersionChanged));
        return release;
      }
      // 9-13.
      auto release = core::read_json_text<GithubRelease>(*text);
      if (!release) return std::unexpected(std::move(release.error()));
      auto asset = studio_download::release_asset_url(*release, preview);
      if (!asset) return std::unexpected(std::move(asset.error()));
      // The state and the record are separate files, so the version is compared again before
      // anything is transferred.
      if (asset->version_text != version) return std::unexpected(std::string(kVersionChanged));
      auto client = studio_download::research_http_client(transfer);
      if (!client) return std::unexpected(std::move(client.error()));
      std::optional<std::uint8_t> reported;
      auto bytes = studio_download::download_package(
          **client, asset->asset, [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
            // Without an announced length there is no share to report, and a length of zero would
            // divide by zero.
            if (!announced || *announced == 0) return;
            // 50 of 200 bytes gives 25. The full 200 gives 99, because 100 is kept until the size
            // and digest have passed. The package limit of 128 MiB keeps the multiplication far
            // from overflowing.
            const auto share = static_cast<std::uint8_t>(std::min<std::uint64_t>(99, received * 100 / *announced));
            // Chunks arrive far more often than the share changes; without this test the state
            // file would be read and rewritten for each of them.
            if (reported == share) return;
            reported = share;
            record_progress(paths, share);
          });
      if (!bytes) {
        // A package that fails its own checks would fail again: the
        // automatic pass leaves it for a while.
        if (bytes.error() == studio_download::kDownloadCheckFailed && service) {
          // Other errors, such as a broken connection, leave no mark, so the same package can be
          // tried again soon.
          service->record_failed_package(package_key(asset->asset), now_unsigned());
        }
        return std::unexpected(std::move(bytes.error()));
      }
      // The bytes passed the size and digest checks, so an earlier mark on this package no longer
      // holds.
      if (service) service->clear_failed_package(package_key(asset->asset));
      record_progress(paths, 100);
      // 14-16. The unpacked copy goes with its lease.
      auto lease = core::storage_paths::ensure_cache_directory(paths.cache / "downloads", base::new_uuid_v4(), true);
      if (!lease) return std::unexpected(std::move(lease.error()));
      // The folder is named by a fresh UUID, so it shares nothing with another download, and it
      // lasts through the installation because `lease` lives to the end of this lambda.
      auto unpacked = studio_download::unpack_release_package(*bytes, lease->path());
      if (!unpacked) return unpacked;
      // The tag and the package's own manifest must agree: a "v1.4.0" release that unpacks as
      // 1.4.1 is refused. This and the commit check come before the installation, so a refused
      // package does not reach the store.
      if (unpacked->version != asset->version_text) return std::unexpected(std::string(kTagMismatch));
      if (auto verified = studio_activation::verify_official_commit(*git, paths.research, lease->path(), *unpacked);
          !verified) {
        return std::unexpected(std::move(verified.error()));
      }
      if (auto stored = studio_activation::install_release(paths, lease->path(), *unpacked); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      if (unpacked->version != version) return std::unexpected(std::string(kVersionChanged));
      return unpacked;
    }();
    // 17.
    start.phase.clear();
    if (selected) {
      // Held while the selection is written and released at the end of this branch. The release is
      // already in the store by then, so the selection does not name one that is still to be
      // installed.
      auto held = runtime::studio_work::lock_work(runtime);
      if (!held) return std::unexpected(std::move(held.error()));
      if (auto written = core::write_json_atomically(core::storage_paths::state_dir(paths) / "selected-release.json",
                                                     selected->id);
          !written) {
        return std::unexpected(std::move(written.error()));
      }
    } else {
      // The cause is replaced by one general text. Storing an error also makes a repeated download
      // answer kCheckAgain until a new check has cleared it.
      start.error = std::string(kRetryLater);
    }
    if (auto written = write_online(paths, start); !written) return std::unexpected(std::move(written.error()));
    app.emit(kOnlineChanged, nullptr);
    // Read back rather than returning `start`, so that `requested` reflects the selection just
    // written.
    return read_online_state(paths);
  };
  auto done = co_await on_workers(app, std::move(work));
  co_return done;
}

}  // namespace kestrova::desktop::studio::studio_online
