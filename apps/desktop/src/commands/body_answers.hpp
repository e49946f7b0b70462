#pragma once

// How the thin command bodies turn the runtime's results into answers, and
// how an asynchronous body hands its blocking part to the worker pool.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "shell/commands.hpp"

namespace kestrova::desktop::commands::answers {

inline shell::CommandAnswer error(std::string text) {
  return std::unexpected(shell::command_error_from_string(std::move(text)));
}

// A text result: its value as JSON (null for none), or its text.
template <class T>
shell::CommandAnswer of(std::expected<T, std::string> result) {
  if (!result) return error(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return base::json::to_written_value(*result);
  }
}

// A store result: its value as JSON, or the store error's display text.
template <class T>
shell::CommandAnswer of_store(core::StoreResult<T> result) {
  if (!result) return error(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return base::json::to_written_value(*result);
  }
}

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
