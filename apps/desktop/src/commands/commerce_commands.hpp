#pragma once

// `commerce_request`: one request record (profile, catalog, checkouts,
// orders, reservations, heartbeat, wallet, credits, usage) turned into one
// signed-in request of the account service; the reply body comes back
// unchanged, a failure as the AccountError object. A record that does not
// read is refused before anything is sent, as the window shell's
// invalid-argument text for `request` carrying the reader's text.

#include <nlohmann/json.hpp>

#include "commands/account_commands.hpp"

namespace kestrova::desktop::commands::commerce_commands {

// `account` is the copy handed out with the command's lease.
base::Awaitable<AccountAnswer> commerce_request(window::AppHandle& app, runtime::account::AccountClient account,
                                                nlohmann::json request);

}  // namespace kestrova::desktop::commands::commerce_commands
