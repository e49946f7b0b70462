#pragma once

// Profiles whose research service runs the fixture research package: the
// suite's prepared copy (ResearchPackage.Prepare) as the active source, its
// synced environment standing in the profile's research cache as the one
// prepare_environment would make, so that no test syncs it again.

#include <gtest/gtest.h>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::research_testing {

inline core::ResearchPaths research_paths(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
}

// The managed tools and the prepared source in `config`.
inline ProfileConfig with_package(ProfileConfig config) {
  namespace package = test_support::research_package;
  config.managed_python = package::managed_python();
  config.managed_tool_path = package::managed_uv();
  config.research_source_path = package::prepared().source;
  return config;
}

// Puts the prepared environment in place as the one prepare_environment
// would make for `source`.
inline void link_prepared_environment(const ProfileRuntime& runtime, const std::filesystem::path& source) {
  namespace package = test_support::research_package;
  using profiles_testing::read_file;
  const auto paths = research_paths(runtime);
  const std::filesystem::path python = package::managed_python();
  const std::string identity = base::sha256_hex(source.string() + python.string() + "x86_64" + "windows" +
                                                read_file(python) + read_file(source / "backend" / "uv.lock"));
  auto directory = core::storage_paths::ensure_cache_directory(paths.cache / "environments", identity, false);
  ASSERT_TRUE(directory) << directory.error();
  std::filesystem::create_directory_symlink(package::prepared().python.parent_path().parent_path(),
                                            directory->path() / "environment");
  profiles_testing::write_file(directory->path() / ".ready", identity);
}

// Marks the source active and puts the prepared environment in place.
inline void activate_package(const ProfileRuntime& runtime) {
  namespace fs = std::filesystem;
  const auto paths = research_paths(runtime);
  fs::create_directories(paths.research / "state");
  profiles_testing::write_file(paths.research / "state" / "active.json", "{}");
  fs::create_directories(paths.library);
  link_prepared_environment(runtime, test_support::research_package::prepared().source);
}

// The origin record as a test fills it: the entry becomes "ready", its
// status and candidate.json are written, the revision published.
inline core::TextResult<ActivationOutcome> settle_ready(ProfileRuntime& runtime, QueuedResearchActivation entry) {
  entry.state = "ready";
  entry.error.reset();
  if (auto status = research_queue::write_status(entry); !status) return std::unexpected(status.error());
  if (auto written = research_queue::write_entry(entry); !written) return std::unexpected(written.error());
  runtime.publish_revision();
  return ActivationOutcome{ActivationOutcome::Kind::ready, {}};
}

}  // namespace kestrova::runtime::research_testing
