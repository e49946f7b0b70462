#pragma once

// Starting a job member under its keeper (process_job.hpp); for the job only.

#include <expected>
#include <filesystem>
#include <system_error>

#include "kestrova/platform/process.hpp"

namespace kestrova::platform {

// Starts the program `keeper` (kestrova-job-keeper) as a child in `group`,
// which starts `options.program` with the options' environment, working
// directory and streams as its own child. The returned process carries the
// member's id and is waited for through the keeper; a member that cannot
// be executed fails here with the error of the failed call, as with
// spawn_process.
std::expected<SpawnedProcess, std::error_code> spawn_kept_process(const SpawnOptions& options, ProcessGroup group,
                                                                  const std::filesystem::path& keeper);

}  // namespace kestrova::platform
