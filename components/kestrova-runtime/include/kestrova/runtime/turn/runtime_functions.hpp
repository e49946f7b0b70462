#pragma once

// The assembly of the runtime: its table of required functions with every
// entry filled by the service that owns it. The program's start-up opens its
// runtimes with it; tests start from it and replace the entries they fake.

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace kestrova::runtime {

// Every entry filled; the tasks the entries start (turns, shutdowns,
// prediction cancels) run on `executor`.
RuntimeFunctions runtime_functions(const boost::asio::any_io_executor& executor);

}  // namespace kestrova::runtime
