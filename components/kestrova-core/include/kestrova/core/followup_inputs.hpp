#pragma once

// The draft attachments that follow-ups carry (`followup_inputs`): taken out
// of the thread's draft when the follow-up is stored, and listed in their
// message order.

#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/records/composer_request.hpp>

#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::string_view kTooManyInputsMessage = "最多发送 10 个附件";
inline constexpr std::string_view kInputNotInDraftMessage = "附件不属于本次草稿";
inline constexpr std::string_view kInputsTooLargeMessage = "附件总量超过 50 MiB";

// The attachments of follow-up `followup_id` in their order, completed with
// their source references.
StoreResult<std::vector<DraftAttachment>> followup_attachments(Store& store, std::string_view followup_id);

namespace followup_inputs {
// Moves the request's attachments from the thread's draft onto follow-up
// `followup_id`, each verified and its source reference checked. A step of
// the caller's savepoint: a failure leaves partial rows for it to roll back.
StoreResult<void> attach(Store& store, std::string_view followup_id, const ComposerRequest& request);
}  // namespace followup_inputs

}  // namespace kestrova::core
