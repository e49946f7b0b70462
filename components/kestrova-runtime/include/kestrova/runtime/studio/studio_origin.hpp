#pragma once

// Origins of research source states: for each state of the profile's
// research source that agent runs produced, which runs led to it (oldest
// first) and in which source folder they worked. One file per state under
// "state/origins" of the research root, named by the digest of the state's
// file map. The last step of a candidate's activation records the origin,
// pins the candidate's review and settles its queue entry "ready".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_origin {

// The empty origin (no source, no runs) stands for a missing record.
struct Origin {
  std::string source;
  std::vector<std::string> runs;

  bool operator==(const Origin&) const = default;
};

// The folder of the origin records.
std::filesystem::path origins_dir(const ProfileRuntime& runtime);

// The origin recorded for `digest`; the empty origin when the digest is not
// 64 hexadecimal digits (no file is opened then), or the record is missing,
// unreadable or malformed. Never fails.
Origin load_origin(const ProfileRuntime& runtime, std::string_view digest);

// The canonical path of the existing folder as text, links resolved, bytes
// that are not UTF-8 replaced by U+FFFD; the system's text on failure.
core::TextResult<std::string> canonical_source_text(const std::filesystem::path& folder);

// The last step of an activation: records the origin of an agent candidate,
// pins the candidate's review, then marks the entry "ready", mirrors that
// into the operation's status, rewrites candidate.json and publishes a
// revision. A failure leaves candidate.json "waiting"; a repeat writes the
// same origin record.
core::TextResult<ActivationOutcome> record_origin(ProfileRuntime& runtime, QueuedResearchActivation queued);

}  // namespace kestrova::runtime::studio_origin

template <>
struct kestrova::base::json::Describe<kestrova::runtime::studio_origin::Origin> {
  using T = kestrova::runtime::studio_origin::Origin;
  static constexpr std::string_view name = "Origin";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("runs", &T::runs),
  };
};
