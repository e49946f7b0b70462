#pragma once

// The profile switch: makes the runtime of an account (or, without one, the
// guest's) the active one and moves what is bound to the active runtime
// along, then tells the front end through "profile-changed" and
// "research-changed". Switches are serialised in arrival order, so that two
// concurrent switches end in the later one's scope.
//
// Of the account only its id is read, and of the account client only its
// namespace (to derive the account's scope).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

// The account error the switch fails with: code "local_error" and the
// activation's text.
struct SwitchFailure {
  std::string code = "local_error";
  std::string message;
};

namespace profile_state {

// Needs RuntimeProfiles and DesktopRuntime. Fails only when the target
// runtime cannot be opened; nothing is restored then.
base::Awaitable<std::expected<void, SwitchFailure>> switch_profile(window::AppHandle& app,
                                                                   std::shared_ptr<runtime::AccountClient> client,
                                                                   std::optional<std::string> account_id);

// The lock that keeps switches apart, held for a whole switch. The update
// installation holds it from its suspension of the runtime to the
// installer's start or the runtime's return, so that no sign-in or sign-out
// switches meanwhile. Created on first use.
base::AsyncMutex& switch_lock(window::AppHandle& app);

// What follows the runtime `active` when it becomes the active one (after a
// switch, and after a restore when an update could not start): the launch
// context, the hosted model's account and the research data for an account
// (`client` is then its account client), the revision listener, the
// notification settings and the studio, restarted for it. Needs DesktopRuntime
// and Studio.
base::Awaitable<void> attach_runtime(window::AppHandle& app, const std::shared_ptr<runtime::ProfileRuntime>& active,
                                     const std::shared_ptr<runtime::AccountClient>& client, bool account);

// The studio's work ended before a switch lets go of the runtime, as the
// exit's close request ends it: the studio stopped (its watch's build or
// check ends its children, its lease on the runtime goes, a merge on a
// worker starts no further step), so that the runtime's deactivation does
// not wait for an update to finish. What was interrupted stays due: the next
// start of the profile's studio prepares it again. Needs Studio.
base::Awaitable<void> stop_studio_work(window::AppHandle& app);

// The market data service back on for an account (off for the guest), its
// job reset for the new profile. Nothing without the service.
void resume_market_data(window::AppHandle& app, bool account);

// The runtime's part of the exit: after any switch under way, the active
// runtime is deactivated and shut down (open runs end interrupted). Does
// nothing without RuntimeProfiles.
base::Awaitable<void> shutdown_application(window::AppHandle& app);

}  // namespace profile_state
}  // namespace kestrova::desktop::shell
