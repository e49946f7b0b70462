#pragma once

// The repair turn: hands a studio failure (the page failure, or a pending
// source's failure record) to the agent as an ordinary conversation turn. The
// repair's thread is chosen or created, its request built with a fixed
// prompt, recorded in the failure record and in the repair context file its
// turn reads, and queued as a run (whose turn task starts) or, while the
// thread is busy, as a follow-up of the running turn.
//
// Locks, in the runtime's order: the repair lock for the whole submission,
// the studio work lock inside the materials preflight, the turn task list
// from the readiness check to the end, and the store for each store step,
// never across a file write.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_repair_send {

inline constexpr std::string_view kRequestInvalid = "修复请求无效";
inline constexpr std::string_view kPageChanged = "页面状态已改变，请重新查看";
inline constexpr std::string_view kUseUpdateSettings = "请从设置中的更新页面处理此问题";
inline constexpr std::string_view kThreadMissing = "修复会话不存在";
inline constexpr std::string_view kFollowupUncertain = "请先核对修复会话的接收状态";
inline constexpr std::string_view kRepairThreadTitle = "修复研究页面";
inline constexpr std::string_view kRepairWorkspace = "workspace-default";
inline constexpr std::string_view kPagePrompt = "保留现有研究内容，修复研究页面更新失败的问题。";
inline constexpr std::string_view kPendingPrompt = "继续处理保留的研究工程改动，与当前工程整合并验证。";

// The fixed prompt of a failure: the pending one for a "pending:" revision.
std::string_view prompt_for(const studio_repair::PageFailure& failure);

// Repairs the current page failure, under the repair lock for the whole
// submission.
core::TextResult<studio_repair::PageFailureNotice> send_repair(ProfileRuntime& runtime, std::string_view failure_id,
                                                               std::string_view request_id,
                                                               std::optional<core::ModelSelection> selection);

// The shared submission of `failure`, the record kept at `path`; the caller
// holds the repair lock. On success the record is rewritten there with its
// new request. The request id must be a UUID in one of its text forms; the
// request and every file name use its canonical form.
core::TextResult<studio_repair::PageFailureNotice> submit_repair(ProfileRuntime& runtime,
                                                                 studio_repair::PageFailure failure,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view failure_id,
                                                                 std::string_view request_id,
                                                                 std::optional<core::ModelSelection> selection);

// Whether the store holds a run submitted with the id, or a follow-up of it.
core::TextResult<bool> request_known(ProfileRuntime& runtime, std::string_view request_id);

// Chooses or creates the repair's thread and builds its request; under one
// hold of the store.
core::TextResult<core::ComposerRequest> repair_request(ProfileRuntime& runtime,
                                                       const studio_repair::PageFailure& failure,
                                                       std::string_view request_id,
                                                       const std::optional<core::ModelSelection>& selection);

// Deletes the paused follow-up of the failure's previous request; refuses
// while it is "uncertain".
core::TextResult<> settle_previous_followup(ProfileRuntime& runtime, const studio_repair::PageFailure& failure);

// Whether a stored request is one this module could have built for the
// failure: a canonical id, the failure's fixed prompt, no attachments, draft,
// topic or retry, and no goal. Only such a request is replayed.
bool replayable(const studio_repair::PageFailure& failure, const core::ComposerRequest& request);

}  // namespace kestrova::runtime::studio_repair_send
