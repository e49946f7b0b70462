#pragma once

// The argument error of a thin command body, and how an asynchronous body
// hands its blocking part to the worker pool (results become answers through
// commands/frame_answers.hpp).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/commands.hpp"

namespace kestrova::desktop::commands::answers {

// The argument error of `key` with `cause`, in the window shell's form.
inline nlohmann::json argument_error(const shell::CommandCall& call, std::string_view key, std::string_view cause) {
  return shell::command_error_from_string(shell::invalid_args_text(key, call.name(), cause));
}

// Runs `work` (answering a CommandAnswer) on the worker pool with the call's
// lease, which stays with the work until it ends; an exception, or a pool
// that drops the work, answers the command's interruption text.
// Not a coroutine itself: the awaitable of on_worker is handed back.
template <class F>
boost::asio::awaitable<shell::CommandAnswer> on_workers(shell::CommandCall& call, F work) {
  return shell::on_worker(call, [work = std::move(work)](std::optional<runtime::ProfileLease>&) mutable {
    return work();
  });
}

}  // namespace kestrova::desktop::commands::answers
