/*
 * Tracks which page views are mounted, as a set of identifiers behind one mutex held in the app's
 * state. A mount or unmount checks the identifier's length first, then, for a mount, takes a
 * profile lease, and changes the set last, so a refusal leaves it untouched.
 */
#include "studio/studio_idle.hpp"

#include <optional>
#include <utility>

#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::desktop::studio {

void Views::insert(std::string id) {
  std::lock_guard lock(mutex_);
  ids_.insert(std::move(id));
}

void Views::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

void Views::clear() {
  std::lock_guard lock(mutex_);
  ids_.clear();
}

std::set<std::string> Views::ids() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while other threads change the set.
  return ids_;
}

namespace studio_idle {

inline constexpr std::string_view kViewsMissing = "研究页面状态尚未就绪";

core::TextResult<> set_view_mounted(window::AppHandle& app, std::string_view id, bool mounted) {
  // 1.
  if (id.size() > kMaxViewIdBytes) return std::unexpected(std::string(kViewIdInvalid));
  // 2. The lease is taken before the set's mutex and given back after it.
  std::optional<runtime::ProfileLease> lease;
  // Unmounting skips this block, so a view can still be removed when no profile is active.
  if (mounted) {
    auto profiles = app.state<runtime::RuntimeProfiles>();
    if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
    auto taken = profiles->lease();
    if (!taken) return std::unexpected(std::move(taken.error()));
    lease.emplace(std::move(*taken));
  }
  auto views = app.state<Views>();
  if (!views) return std::unexpected(std::string(kViewsMissing));
  // 3.
  if (mounted) {
    views->insert(std::string(id));
  } else {
    views->remove(std::string(id));
  }
  // 4.
  return {};
}

}  // namespace studio_idle

}  // namespace kestrova::desktop::studio
