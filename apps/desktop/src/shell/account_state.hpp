#pragma once

// The account client of the start-up and the sign-in lock: the client is
// built once from the process environment (the service address, its extra
// certificate authority and the settings file) and registered with a second
// copy of it inside `WechatSessions`, the FIFO lock that the sign-in
// commands hold while they work.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

struct DesktopHost;

struct WechatSessions {
  explicit WechatSessions(runtime::account::AccountClient account) : client(std::move(account)) {}
  base::AsyncMutex lock;
  // Read and written only while `lock` is held.
  runtime::account::AccountClient client;
};

namespace account_state {

// KESTROVA_SERVER_URL (absent unless valid UTF-8), KESTROVA_SERVER_CA_FILE,
// and the file named by KESTROVA_ENV_FILE or else a regular "server.env" in
// the program folder, read into the client of `instance`.
runtime::account::AccountClient load_client(const DesktopHost& host, std::string instance,
                                            const std::filesystem::path& program_folder,
                                            runtime::credential_store::CredentialStore* store = nullptr);

// Registers `AccountClient` and `WechatSessions`, each with its own copy.
void register_client(window::AppHandle& app, const runtime::account::AccountClient& client);

// The profile switch to the account `account_id` of `client` (the guest's
// without one). When the account's runtime cannot be opened the guest's is
// opened at once, so that a runtime stays active (the stored sign-in is
// kept for a later sign-out), and the account's failure is answered; only a
// failing guest switch leaves none.
base::Awaitable<runtime::account::AccountResult<>> switch_to(window::AppHandle& app,
                                                             const runtime::account::AccountClient& client,
                                                             std::optional<std::string> account_id);

}  // namespace account_state
}  // namespace kestrova::desktop::shell
