#pragma once

// The shared state of the desktop's self-update, `Updates`, created once at start-up: the release
// configuration, the status the front end reads with `update_status`, the one-permit operation
// lock of the check, the download and the installation, the verified candidate, and what spaces
// the automatic checks. The front end learns of changes only by asking; no event is sent.
//
// The status, the candidate slot, the last attempt and the failure count each have their own
// mutex, held only for a short section and never two at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "update/release_config.hpp"
#include "update/update_candidate.hpp"

namespace kestrova::desktop::shell {
class CommandRegistry;
}

namespace kestrova::desktop::update {

// Phases stored in UpdateStatus::phase.
inline constexpr std::string_view kPhaseUnconfigured = "unconfigured";
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseBlocked = "blocked";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseError = "error";

// Spacing of the automatic checks.
inline constexpr std::chrono::seconds kCheckSpacing{600};
inline constexpr std::chrono::seconds kFailureSpacing{60};
inline constexpr std::uint32_t kMostFailures = 4;

// The update cache's retention.
inline constexpr std::uint64_t kUpdateCacheMaxAgeMs = 86'400'000;
inline constexpr std::uint64_t kUpdateCacheBudgetBytes = 2'147'483'648;

struct UpdateStatus {
  std::string phase;
  std::uint8_t progress = 0;
  std::optional<std::string> error;
  std::string current;  // filled in by update_status
  std::optional<std::string> available;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> checked_at;  // ms since 1970
  bool preview = false;
  std::string history_url;  // filled in by update_status
  bool operator==(const UpdateStatus&) const = default;
};

// An update that an endpoint check found: its version and release notes.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
};

using CandidateHandle = std::shared_ptr<UpdateCandidate>;

class Updates {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The permit of the operation lock; the lock is free again when it goes.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
    ~Permit() {
      if (held_) held_->store(false);
    }
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    std::shared_ptr<std::atomic<bool>> held_;
  };

  // The state at start-up: without a configuration "unconfigured"; else the data root's candidate
  // is loaded (update_candidate::load): held as "ready", none "idle", a failure "error" with its
  // text. `clock` is the monotonic clock of the spacing (steady_clock without one).
  static std::shared_ptr<Updates> create(std::filesystem::path root, std::string instance,
                                         std::optional<ReleaseConfig> config, std::string version,
                                         Clock clock = {});

  const std::filesystem::path& root() const { return root_; }
  const std::string& instance() const { return instance_; }
  const std::optional<ReleaseConfig>& config() const { return config_; }
  // The running program's version.
  const std::string& version() const { return version_; }

  // A copy of the stored status; the status under its mutex.
  UpdateStatus status() const;
  void change_status(const std::function<void(UpdateStatus&)>& change);

  // The operation lock, only ever tried: none while another operation holds it.
  std::optional<Permit> try_operation();

  // The candidate slot.
  CandidateHandle candidate() const;
  void set_candidate(CandidateHandle candidate);
  // Runs `change` on the slot under its mutex.
  void change_candidate(const std::function<void(CandidateHandle&)>& change);

  // The last attempt and the failure count.
  std::optional<std::chrono::steady_clock::time_point> last_attempt() const;
  void set_last_attempt_now();
  void clear_last_attempt();
  std::uint32_t failures() const;
  void add_failure();
  void reset_failures();

  // Whether an endpoint check may run now: a manual one always (and it zeroes the failure count);
  // an automatic one not after five failures in a row, at once without a last attempt, else once
  // 600 s (after n failures 60 s * 2^(n-1)) have passed since it.
  bool check_due(bool manual);

 private:
  Updates() = default;

  std::filesystem::path root_;
  std::string instance_;
  std::optional<ReleaseConfig> config_;
  std::string version_;
  Clock clock_;

  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  std::shared_ptr<std::atomic<bool>> operation_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex candidate_mutex_;
  CandidateHandle candidate_;
  mutable std::mutex attempt_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  mutable std::mutex failures_mutex_;
  std::uint32_t failures_ = 0;
};

namespace update_commands {

// A fresh record of the channel: "unconfigured" without a configuration, else "idle".
UpdateStatus fresh_status(const Updates& updates, bool preview);

void set_phase(Updates& updates, std::string_view phase, std::uint8_t progress, std::optional<std::string> error);

// The result of an endpoint check: available and notes from `update` (or cleared), the channel,
// and checked_at now; the phase is left alone.
void record_check(Updates& updates, const std::optional<FoundUpdate>& update, bool preview);

// One more failure, the last attempt now, then "error" with `text`.
void record_failure(Updates& updates, std::string text);

// No last attempt, then "idle".
void clear_attempt(Updates& updates);

// Starts over on channel `preview`: the held candidate discarded, no last attempt, no failures, a
// fresh status.
void reset(Updates& updates, bool preview);

// Whether the phase is "downloading", "verifying" or "installing".
bool update_in_progress(const Updates& updates);

// Removes update candidate folders idle for 24 hours (or over the 2 GiB budget) from
// "cache/updates", unless "config/setup.json" exists: an install or uninstall is unfinished then.
void sweep_update_cache(const std::filesystem::path& root);

// The release page: the endpoint's scheme, host and port with the path "/admin/", else the
// service host's.
std::string history_url(const Updates& updates);

// The status as the front end reads it, with the running version and the release page.
UpdateStatus update_status(const Updates& updates);

// The body of `update_status`.
void register_update_commands(shell::CommandRegistry& registry);

}  // namespace update_commands
}  // namespace kestrova::desktop::update

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::UpdateStatus> {
  using T = kestrova::desktop::update::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("phase", &T::phase),
      field("progress", &T::progress),
      field("error", &T::error),
      field("current", &T::current),
      field("available", &T::available),
      field("notes", &T::notes),
      field("checked_at", &T::checked_at),
      field("preview", &T::preview),
      field("history_url", &T::history_url),
  };
};
