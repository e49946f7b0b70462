#pragma once

// The pending sources of the research project: official updates whose merge
// or checks did not succeed ("official") and the kept changes of swept work
// areas ("work"), each as the front end lists it, with its diagnostic and
// the state of its repair. Handing one to the agent runs the repair
// submission with the entry's failure record, kept as its "repair.json".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_pending {

inline constexpr std::string_view kRepairFile = "repair.json";
inline constexpr std::string_view kConflictFile = "conflict.json";
inline constexpr std::string_view kFailureFile = "failure.json";
inline constexpr std::string_view kOfficialDiagnostic = "官方更新尚未完成，本地工程仍可使用。";
inline constexpr std::string_view kWorkDiagnostic = "工程改动已保留，尚未合入当前工程。";
inline constexpr std::string_view kEntryGone = "改动已处理或不存在";
// The bytes of conflict.json and failure.json a diagnostic takes at most.
inline constexpr std::size_t kRecordExcerptBytes = 32768;

// One listed pending source; members in this order.
struct DiagnosticEntry {
  std::string id;
  std::string kind;
  std::uint64_t created_ms = 0;
  std::string diagnostic;
  studio_repair::PageFailureNotice repair;
  bool can_retry = false;
  bool can_repair = false;

  bool operator==(const DiagnosticEntry&) const = default;
};

// The unresolved entries, oldest first; an entry whose changes are already
// in the account branch is marked resolved on the way and left out. Under
// the repair lock, then the studio work lock. Any entry's failure fails the
// listing.
core::TextResult<std::vector<DiagnosticEntry>> pending_sources(ProfileRuntime& runtime);

// Hands the unresolved entry `failure_id` to the agent (the repair
// submission, under the repair lock); "改动已处理或不存在" without one.
core::TextResult<studio_repair::PageFailureNotice> resolve_pending(ProfileRuntime& runtime,
                                                                   std::string_view failure_id,
                                                                   std::string_view request_id,
                                                                   std::optional<core::ModelSelection> selection);

// The failure record that stands for the entry: its repair.json, else one
// built from its kind and its conflict and failure records. Takes no lock.
core::TextResult<studio_repair::PageFailure> entry_failure(ProfileRuntime& runtime, const core::Review& review);

}  // namespace kestrova::runtime::studio_pending

template <>
struct kestrova::base::json::Describe<kestrova::runtime::studio_pending::DiagnosticEntry> {
  using T = kestrova::runtime::studio_pending::DiagnosticEntry;
  static constexpr std::string_view name = "DiagnosticEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("kind", &T::kind),
      field("created_ms", &T::created_ms),
      field("diagnostic", &T::diagnostic),
      field("repair", &T::repair),
      field("can_retry", &T::can_retry),
      field("can_repair", &T::can_repair),
  };
};
