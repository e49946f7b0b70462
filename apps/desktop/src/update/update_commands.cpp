#include "update/update_commands.hpp"

#include "kestrova/base/time.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/platform/file_info.hpp"

namespace kestrova::desktop::update {

namespace fs = std::filesystem;

std::shared_ptr<Updates> Updates::create(fs::path root, std::string instance, std::optional<ReleaseConfig> config,
                                         std::string version, Clock clock) {
  std::shared_ptr<Updates> updates(new Updates());
  updates->root_ = std::move(root);
  updates->instance_ = std::move(instance);
  updates->config_ = std::move(config);
  updates->version_ = std::move(version);
  updates->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  UpdateStatus& status = updates->status_;
  if (!updates->config_) {
    status.phase = kPhaseUnconfigured;
    return updates;
  }
  auto loaded = update_candidate::load(updates->root_, updates->instance_, updates->config_->update_public_key,
                                       updates->version_);
  if (!loaded) {
    status.phase = kPhaseError;
    status.error = std::move(loaded.error());
  } else if (!*loaded) {
    status.phase = kPhaseIdle;
  } else {
    status.phase = kPhaseReady;
    status.progress = 100;
    status.available = (*loaded)->saved.version;
    status.notes = (*loaded)->saved.notes;
    status.preview = (*loaded)->saved.preview;
    updates->candidate_ = std::make_shared<UpdateCandidate>(std::move(**loaded));
  }
  return updates;
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Updates::change_status(const std::function<void(UpdateStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
}

std::optional<Updates::Permit> Updates::try_operation() {
  bool expected = false;
  if (!operation_->compare_exchange_strong(expected, true)) return std::nullopt;
  return Permit(operation_);
}

CandidateHandle Updates::candidate() const {
  std::lock_guard lock(candidate_mutex_);
  return candidate_;
}

void Updates::set_candidate(CandidateHandle candidate) {
  std::lock_guard lock(candidate_mutex_);
  candidate_ = std::move(candidate);
}

void Updates::change_candidate(const std::function<void(CandidateHandle&)>& change) {
  std::lock_guard lock(candidate_mutex_);
  change(candidate_);
}

std::optional<std::chrono::steady_clock::time_point> Updates::last_attempt() const {
  std::lock_guard lock(attempt_mutex_);
  return last_attempt_;
}

void Updates::set_last_attempt_now() {
  const auto now = clock_();
  std::lock_guard lock(attempt_mutex_);
  last_attempt_ = now;
}

void Updates::clear_last_attempt() {
  std::lock_guard lock(attempt_mutex_);
  last_attempt_.reset();
}

std::uint32_t Updates::failures() const {
  std::lock_guard lock(failures_mutex_);
  return failures_;
}

void Updates::add_failure() {
  std::lock_guard lock(failures_mutex_);
  if (failures_ < UINT32_MAX) ++failures_;
}

void Updates::reset_failures() {
  std::lock_guard lock(failures_mutex_);
  failures_ = 0;
}

bool Updates::check_due(bool manual) {
  if (manual) {
    reset_failures();
    return true;
  }
  const std::uint32_t n = failures();
  if (n > kMostFailures) return false;
  const auto last = last_attempt();
  if (!last) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *last);
  const std::chrono::seconds spacing = n == 0 ? kCheckSpacing : kFailureSpacing * (1 << (n - 1));
  return elapsed >= spacing;
}

namespace update_commands {

UpdateStatus fresh_status(const Updates& updates, bool preview) {
  UpdateStatus status;
  status.phase = updates.config() ? kPhaseIdle : kPhaseUnconfigured;
  status.preview = preview;
  return status;
}

void set_phase(Updates& updates, std::string_view phase, std::uint8_t progress, std::optional<std::string> error) {
  updates.change_status([&](UpdateStatus& status) {
    status.phase = std::string(phase);
    status.progress = progress;
    status.error = std::move(error);
  });
}

void record_check(Updates& updates, const std::optional<FoundUpdate>& update, bool preview) {
  const std::uint64_t now = base::now_ms_unsigned();
  updates.change_status([&](UpdateStatus& status) {
    status.available = update ? std::optional<std::string>(update->version) : std::nullopt;
    status.notes = update ? update->notes : std::nullopt;
    status.preview = preview;
    status.checked_at = now;
  });
}

void record_failure(Updates& updates, std::string text) {
  updates.add_failure();
  updates.set_last_attempt_now();
  set_phase(updates, kPhaseError, 0, std::move(text));
}

void clear_attempt(Updates& updates) {
  updates.clear_last_attempt();
  set_phase(updates, kPhaseIdle, 0, std::nullopt);
}

void reset(Updates& updates, bool preview) {
  updates.change_candidate([&](CandidateHandle& slot) {
    CandidateHandle held = std::move(slot);
    slot.reset();
    if (held) (void)update_candidate::discard(*held, updates.root());
  });
  updates.clear_last_attempt();
  updates.reset_failures();
  const UpdateStatus fresh = fresh_status(updates, preview);
  updates.change_status([&](UpdateStatus& status) { status = fresh; });
}

bool update_in_progress(const Updates& updates) {
  const std::string phase = updates.status().phase;
  return phase == kPhaseDownloading || phase == kPhaseVerifying || phase == kPhaseInstalling;
}

void sweep_update_cache(const fs::path& root) {
  if (platform::path_info(core::storage_paths::config_dir(root) / install::kSetupMarkerFile, false)) return;
  (void)core::storage_paths::sweep_cache_root(update_candidate::cache_root(root), {}, kUpdateCacheMaxAgeMs,
                                              kUpdateCacheBudgetBytes);
}

std::string history_url(const Updates& updates) {
  if (updates.config()) {
    if (auto url = base::parse_url(updates.config()->update_endpoint); url && url->host) {
      std::string text = url->scheme + "://" + *url->host;
      if (url->port) text += ":" + std::to_string(*url->port);
      return text + "/admin/";
    }
  }
  return "https://" + std::string(release_config::service_host()) + "/admin/";
}

UpdateStatus update_status(const Updates& updates) {
  UpdateStatus status = updates.status();
  status.current = updates.version();
  status.history_url = history_url(updates);
  return status;
}

}  // namespace update_commands
}  // namespace kestrova::desktop::update
