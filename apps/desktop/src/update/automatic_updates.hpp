#pragma once

// The automatic research release pass: checks for a newer official research
// release when the last check is due and downloads an offered one. It is the
// body of "studio_auto_update" and of the research update task.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::window {
class AppHandle;
}

namespace kestrova::desktop::shell {
class CommandRegistry;
}

namespace kestrova::desktop::update::automatic_updates {

struct PassOptions {
  std::chrono::milliseconds request_wait{500};  // the check's request wait
  // How long a package whose download failed its size or digest is left alone.
  std::uint64_t failed_package_ms = 3'600'000;
};

// One pass; every "nothing to do" is success, every failure its text.
boost::asio::awaitable<core::TextResult<>> research_update_pass(window::AppHandle& app, PassOptions options = {});

// "studio_auto_update": one pass, answered null or with its failure text.
void register_automatic_update_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::update::automatic_updates
