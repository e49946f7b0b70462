#pragma once

// The edit of a conversation's last message: the old run is hidden behind a
// queued replacement run with the new prompt and the old run's attachments,
// and the thread's engine binding moves to a fork of its engine thread
// rolled back to before the old run's turn, so the engine continues as if the
// old message had never been sent. Idempotent by the edit's client request
// id. A maintenance operation: the runtime's maintenance flag is held from
// the last check before the engine work to the stored edit.

#include <memory>
#include <optional>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/edit_request.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::edit_last {

inline constexpr std::string_view kNotReady = "应用或执行环境尚未就绪，原问答未修改";
inline constexpr std::string_view kContextMissing = "原会话上下文缺失，未修改原问答";
inline constexpr std::string_view kVersionRefused = "原引擎版本不同，无法编辑历史";
inline constexpr std::string_view kClosing = "应用正在关闭，原问答未修改";

// Removes the selected model's secret values (redact_known_values) from the
// request's prompt, each occurrence replaced by "[REDACTED]". Nothing
// happens without a selection or for the start-up entry "environment". Fails
// with the text of the model's resolution or of its key read; the key copy
// is wiped. Synchronous; the store mutex only around the version read.
TextResult<> prepare(ProfileRuntime& runtime, core::EditRequest& request,
                     const std::optional<core::ModelSelection>& selection);

// The body of `edit_last`: the replacement run, started on the runtime's turn
// runner when it was created now; a repeat of an earlier edit answers its
// run and starts nothing. The only suspension is the engine fork. A failure
// leaves the old message, its run and the thread's binding as they were
// (except a version upgrade of the binding after a successful fork).
base::Awaitable<TextResult<core::Run>> edit_last(std::shared_ptr<ProfileRuntime> runtime,
                                                 core::EditRequest request);

}  // namespace kestrova::runtime::edit_last
