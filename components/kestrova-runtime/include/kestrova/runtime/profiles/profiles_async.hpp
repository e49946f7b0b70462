#pragma once

// The waiting operations of RuntimeProfiles. They wait on the release counter
// with no lock held; a release between a look at the state and the wait is
// never lost. Pulls in Asio; include it only from .cpp files.

#include <optional>
#include <variant>

#include "kestrova/base/async/awaitable_fwd.hpp"

#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::runtime {

using SuspendResult = TextResult<std::variant<Suspended, NotIdle>>;

struct ProfilesAsync {
  // Refuses new leases, waits until every lease is back (at most the
  // deactivate bound; a leaked lease is then reported on standard error),
  // takes the active runtime out and runs its shutdown. Must not be awaited
  // by a lease holder.
  static base::Awaitable<void> deactivate(std::shared_ptr<RuntimeProfiles> profiles);
  // The exclusive use of the idle runtime, or none when an update may not
  // start now.
  static base::Awaitable<TextResult<std::optional<ProfileUpdateGuard>>> begin_update(
      std::shared_ptr<RuntimeProfiles> profiles);
  // Waits until the guard is the only lease; false when a switch began.
  static base::Awaitable<bool> wait_exclusive(ProfileUpdateGuard& guard);
  // The update installation's hold on the active runtime: refuses new
  // leases, waits at most the suspend bound for the leases to come back and
  // lists the active runs. Unless `force`, an outstanding lease, an active
  // run, `busy` or a running or starting terminal answers NotIdle with the
  // leases allowed again. Otherwise the runtime's opening settings are kept
  // for restore_after_update and the runtime answered, the leases still
  // refused; its shutdown and deactivate are the caller's.
  static base::Awaitable<SuspendResult> suspend_for_update(std::shared_ptr<RuntimeProfiles> profiles,
                                                                  bool force, bool busy);
  // Completes when no lease is outstanding; callers bound it.
  static base::Awaitable<void> wait_released(std::shared_ptr<RuntimeProfiles> profiles);
};

}  // namespace kestrova::runtime
