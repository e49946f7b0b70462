#pragma once

// The saved source versions that runs read, and the carrying of a retried
// run's reads over to its retry. None of these raises the change revision.

#include <kestrova/core/sources.hpp>

#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::string_view kRunStoppedReadingMessage = "本次研究已停止读取资料";
inline constexpr std::string_view kReadOutsideReferencesMessage = "资料路径未在本轮引用范围内";

// The references of a run's own attachments and of the follow-ups being or
// already delivered into it; attachments without a reference are left out.
StoreResult<std::vector<InputSource>> run_referenced_sources(Connection& connection,
                                                             std::string_view run_id);

// The saved versions a run read, in the order the reads were recorded; the
// first that does not load fails the whole list.
StoreResult<std::vector<SavedSourceFile>> run_source_versions(Store& store, std::string_view run_id);

// Copies the reads of `retried_run_id` to `new_run_id`, which must still be
// queued or running and whose references must cover each read's path. A
// read the new run already holds stays. A step of the caller's savepoint.
StoreResult<void> copy_source_reads(Store& store, std::string_view retried_run_id,
                                    std::string_view new_run_id);

}  // namespace kestrova::core
