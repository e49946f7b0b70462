#pragma once

// The revision listener: carries every store revision of one runtime to the
// front end as "research-changed", and -1 after revisions were skipped. One
// listener per runtime made active; it ends by itself when that runtime's
// revision broadcast closes (the runtime was released).

#include <cstdint>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/async/broadcast.hpp"
#include "shell/events.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

using events::kProfileChanged;
using events::kResearchChanged;

using RevisionReceiver = base::Broadcast<std::uint64_t>::Receiver;

// Spawns forward_revisions detached on the DesktopRuntime.
void spawn_revision_listener(window::AppHandle& app, RevisionReceiver receiver);

base::Awaitable<void> forward_revisions(window::AppHandle& app, RevisionReceiver receiver);

}  // namespace kestrova::desktop::shell
