#pragma once

// The engine client's questions about the job that holds the engine's
// process tree.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/protocol.hpp"
#include "kestrova/platform/process_job.hpp"

namespace kestrova::codex::process_job {

inline constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The live processes of the job; Transport when they cannot be listed.
EngineResult<std::vector<std::uint32_t>> list_process_ids(platform::ProcessJob& job);

// Returns once the job has no live process, polling every 10 ms; it has no
// deadline of its own.
boost::asio::awaitable<EngineResult<void>> wait_until_empty(platform::ProcessJob& job);

}  // namespace kestrova::codex::process_job
