#pragma once

// The model a composed message runs with, and the removal of that model's
// API key from the message text: shared by every path that turns a
// ComposerRequest into a run or a follow-up (submissions, follow-ups, goal
// continuations, edits).
//
// All three run on the caller's thread without suspending. They take the
// store mutex for their database reads only, never while a key is read from
// the credential store, and write nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/model_profile.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::submission {

inline constexpr std::string_view kModelDeleted = "所选模型已被删除，请重新选择";
inline constexpr std::string_view kModelUpdated = "模型配置已更新，请重新选择后发送";
inline constexpr std::string_view kOptionsNotOffered = "所选模型不支持这些思考强度或快速模式参数";
inline constexpr std::string_view kNoModel = "请先配置模型";
inline constexpr std::string_view kNoImageInput = "所选模型未启用图片输入，请更换模型或移除图片";
inline constexpr std::string_view kNeedsEnvironment = "文件输入需要就绪的研究执行环境；也可将文本恢复到编辑区发送";
inline constexpr std::string_view kStartupGone = "启动配置已不可用";

// The profile of the runtime's start-up model; none without one.
std::optional<core::ModelProfile> startup_profile(const ProfileRuntime& runtime);

// Replaces the selected model version's secret values (its key and the
// values of its credential headers, redact_known_values) in the request's
// prompt by "[REDACTED]" wherever they stand, keeping the text around them
// byte for byte. Nothing happens without a selection or
// for the start-up entry "environment". Fails with the text of the version
// load ("模型配置不存在") or of the key read; the key copy is wiped.
TextResult<> redact_selected_key(ProfileRuntime& runtime, core::ComposerRequest& request);

// The configured model the selection names, after checking that the
// selection still fits it: same version, an effort it offers, fast mode only
// where offered.
TextResult<ModelListEntry> resolve_selection(ProfileRuntime& runtime, const core::ModelSelection& selection);

// The profile the request's run is stored and executed with: the start-up
// profile without a selection or for "environment", otherwise built from the
// configured model. The request's listed attachments (of its draft and of a
// retried run) are checked against that model: images need image input,
// every kind but "selection" and "image" needs the managed Python.
TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::ComposerRequest& request);
// The same for a queued follow-up, whose inputs have moved from the draft to
// the follow-up itself: `stored`, the follow-up's own inputs, are checked in
// place of the draft's.
TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::ComposerRequest& request,
                                               const std::vector<core::DraftAttachment>& stored);

inline constexpr std::string_view kSubmitClosing = "应用正在关闭，草稿已保留";

// The body of the `submit` command, under the execution gate: the request
// redacted, an identical repeat answered with its first run (before any
// other check, nothing started), then the busy, admission, closing and
// environment checks, the profile, the store's acceptance, the revision and
// the run's turn task (only for a run created now).
TextResult<core::Run> submit(ProfileRuntime& runtime, core::ComposerRequest request);

}  // namespace kestrova::runtime::submission

namespace kestrova::runtime::submission_failure {

// The error of `submit` and `followup_send`: "rejected" when the request id
// is (now) abandoned and nothing will ever run for it, "unconfirmed" when a
// run or follow-up exists for it or the store could not tell.
struct SubmissionFailure {
  std::string kind;
  std::string message;  // redacted

  bool operator==(const SubmissionFailure&) const = default;
};

// {"kind":…,"message":…}
nlohmann::json to_json(const SubmissionFailure& failure);

// Settles a failed request id under the store lock. Never fails.
SubmissionFailure mark(ProfileRuntime& runtime, std::string_view client_request_id, std::string message);

}  // namespace kestrova::runtime::submission_failure
