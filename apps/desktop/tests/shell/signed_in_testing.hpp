#pragma once

// What the command tests that sign in through the desktop's own profile
// switch share: programs looked for in the test's folders only, and the
// started desktop with an account signed in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "input/open_with.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "shell/profile_state.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {

// Programs are looked for below `root` only: "home", "share", "config",
// "system-share" and "bin" as the home, data, configuration and PATH
// folders, and the shells file "shells".
inline input::open_with::ProgramSearch program_search_below(const fs::path& root) {
  input::open_with::ProgramSearch search;
  search.variable = [root](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return (root / "home").string();
    if (name == "XDG_DATA_HOME") return (root / "share").string();
    if (name == "PATH") return (root / "bin").string();
    if (name == "XDG_DATA_DIRS") return (root / "system-share").string();
    if (name == "XDG_CONFIG_HOME") return (root / "config").string();
    return std::nullopt;
  };
  search.shells_file = root / "shells";
  return search;
}

// The account's purge worker is the runtime tests' concern: stopped after a
// sign-in, so that its first cycle neither holds the maintenance mark under
// a command nor purges the archived threads a test deletes itself.
inline boost::asio::awaitable<void> stop_account_purge_worker(std::shared_ptr<runtime::ProfileRuntime> runtime) {
  co_await runtime::shutdown::stop_purge_worker(std::move(runtime), 30s);
}

// Makes and starts the desktop with `search`, waits for its start-up and
// signs `account_id` of `client` in through the desktop's profile switch,
// its purge worker then stopped. Answers the account's runtime; none (with
// the failure reported) when a step fails.
inline std::shared_ptr<runtime::ProfileRuntime> start_signed_in(DesktopOnHeadlessShell& desktop,
                                                                input::open_with::ProgramSearch search,
                                                                std::shared_ptr<runtime::AccountClient> client,
                                                                std::string account_id) {
  namespace asio = boost::asio;
  HeadlessShell& shell = desktop.make();
  shell.manage(std::make_shared<input::open_with::ProgramSearch>(std::move(search)));
  if (!shell.start() || !shell_answer(shell.invoke("startup_wait")).ok) {
    ADD_FAILURE() << "the desktop did not start";
    return nullptr;
  }
  auto switched = asio::co_spawn(desktop.runtime().executor(),
                                 profile_state::switch_profile(shell, std::move(client), std::move(account_id)),
                                 asio::use_future);
  if (!switched.get()) {
    ADD_FAILURE() << "the sign-in failed";
    return nullptr;
  }
  auto lease = shell.state<runtime::RuntimeProfiles>()->lease();
  if (!lease) {
    ADD_FAILURE() << lease.error();
    return nullptr;
  }
  std::shared_ptr<runtime::ProfileRuntime> signed_in = lease->shared_runtime();
  asio::co_spawn(desktop.runtime().executor(), stop_account_purge_worker(signed_in), asio::use_future).get();
  return signed_in;
}

}  // namespace kestrova::desktop::shell::testing
