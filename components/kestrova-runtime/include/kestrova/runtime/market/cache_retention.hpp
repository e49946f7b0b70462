#pragma once

// Cache retention: keeps a profile's owned cache directories, the work trees
// of its research repository and its registered research logs within their
// age and size limits, never touching what is in use (a held lease or log
// lock), what the research release state still names, or the environment of
// the research source in use.
//
// A pass decides itself whether it is due, from the schedule
// "cache-retention.json" in the research state folder: a successful pass
// comes back 30 minutes after it started, a failed one after 2, 4, 8, 16, 32
// and then 64 minutes. A pass never runs while a run of the profile is
// queued, running or cancelling, and holds the studio work lock throughout.
// Everything here blocks: call it on a worker thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::cache_retention {

using core::TextResult;

inline constexpr std::string_view kScheduleFile = "cache-retention.json";
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kHealthyDelayMs = 1'800'000;  // 30 minutes
inline constexpr std::uint64_t kBackoffUnitMs = 60'000;      // doubled per failure
inline constexpr std::uint32_t kMaxFailures = 6;

// The state between passes.
struct Schedule {
  std::uint64_t next_ms = 0;  // no work before this time
  std::uint32_t failures = 0;
  std::optional<std::string> error;  // the last failure, redacted
  bool operator==(const Schedule&) const = default;
};

// The folder a category lies in.
enum class Root {
  research_cache,  // "research" in the profile's cache folder
  profile_temp,    // the profile's temporary folder
  profile_cache,   // the profile's cache folder
  data_root,       // the application's data root (the device root), when known
};

struct Category {
  Root root;
  std::string_view folder;
  std::uint64_t max_age_ms;
  std::uint64_t budget_bytes;
};

// The categories in the order a pass sweeps them. The research cache's
// "executables" holds work trees of the repository: each is taken out of the
// repository before its directory goes.
inline constexpr std::array<Category, 16> kCategories{{
    {Root::research_cache, "builds", 14 * kDayMs, 256 * kMiB},
    {Root::research_cache, "releases", 30 * kDayMs, 512 * kMiB},
    {Root::research_cache, "environments", 14 * kDayMs, 2048 * kMiB},
    {Root::research_cache, "frontends", 7 * kDayMs, 1024 * kMiB},
    {Root::research_cache, "packages", 7 * kDayMs, 512 * kMiB},
    {Root::research_cache, "indexes", 30 * kDayMs, 256 * kMiB},
    {Root::research_cache, "queries", 1 * kDayMs, 256 * kMiB},
    {Root::research_cache, "checks", 1 * kDayMs, 512 * kMiB},
    {Root::research_cache, "downloads", 1 * kDayMs, 512 * kMiB},
    {Root::profile_temp, "searches", 1 * kDayMs, 256 * kMiB},
    {Root::profile_temp, "terminals", 1 * kDayMs, 256 * kMiB},
    {Root::profile_temp, "runs", 1 * kDayMs, 256 * kMiB},
    {Root::profile_temp, "checks", 1 * kDayMs, 256 * kMiB},
    {Root::profile_cache, "tools", 7 * kDayMs, 1024 * kMiB},
    {Root::research_cache, "executables", 14 * kDayMs, 512 * kMiB},
    {Root::data_root, "temp/guests", 1 * kDayMs, 256 * kMiB},
}};

// The schedule after a pass that started at `now`: healthy after success,
// else one more failure (at most kMaxFailures) with `error` kept.
Schedule next_schedule(const Schedule& before, std::uint64_t now, std::optional<std::string> error);

// The schedule as stored: an object with next_ms and failures (error missing
// or null: none; other keys skipped), or an array of the three values.
TextResult<Schedule> parse_schedule(std::string_view text);

// One retention pass for `runtime` at `now` (ms since the Unix epoch). The
// work's own failure comes back unredacted; the schedule keeps it redacted.
// A pass that is not due, or finds a run active, does nothing at all. A
// schedule that cannot be parsed counts as the defaults and is rewritten, so
// a damaged file does not stop retention for good; one that cannot be read
// fails the pass and stays.
TextResult<> run(ProfileRuntime& runtime, std::int64_t now);

}  // namespace kestrova::runtime::cache_retention

template <>
struct kestrova::base::json::Describe<kestrova::runtime::cache_retention::Schedule> {
  using T = kestrova::runtime::cache_retention::Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("next_ms", &T::next_ms),
      field("failures", &T::failures),
      field("error", &T::error),
  };
};
