#pragma once

// The model an edited last message is sent again with: the selection of the
// submission that created the edited run, brought up to its configuration's
// current version, or, without a stored selection, exactly the profile the
// edited run was sent with. Both calls are synchronous, take the store
// mutex only around their reads and write nothing, so a refusal leaves the
// conversation as it was.

#include <optional>
#include <string_view>

#include "kestrova/core/records/edit_request.hpp"
#include "kestrova/core/records/model_profile.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::thread_edits {

inline constexpr std::string_view kNoImageInput = "此模型当前未启用图片输入，原问答未修改";

// The refreshed selection of the run's stored submission; none when the run
// has no submission or it none.
TextResult<std::optional<core::ModelSelection>> restore_selection(ProfileRuntime& runtime, std::string_view run_id);

// The profile of the replacement run: the edited run's own profile without
// a selection; otherwise the selected model's (the start-up profile for the
// start-up entry, "启动配置已不可用" without one), refused with kNoImageInput
// when the model takes no images and the edited run has an image.
TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::EditRequest& request,
                                               const std::optional<core::ModelSelection>& selection);

}  // namespace kestrova::runtime::thread_edits
