#pragma once

// The runtime side of the reply feedback commands: one feedback-store call
// under the store mutex each; none publishes a store revision. The network
// send of a frozen record happens between load_draft and submit, outside
// the mutex.

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/reply_feedback.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::reply_feedback {

// A new draft for the reply; open drafts older than a day go with it.
TextResult<std::string> prepare(ProfileRuntime& runtime, std::string_view thread_id, std::string_view reply_id);

// The reply's stored rating, none without one.
TextResult<std::optional<std::string>> get_rating(ProfileRuntime& runtime, std::string_view thread_id,
                                                  std::string_view reply_id);

// Freezes the draft with the form on the first call; a repeat of the same
// form answers the frozen record unchanged, a different one is refused.
TextResult<core::ReplyFeedback> load_draft(ProfileRuntime& runtime, std::string_view draft_id,
                                           std::string_view rating, const std::optional<std::string>& reason,
                                           std::string_view details, std::string_view client_version);

// After the service accepted the record: its rating becomes the reply's.
TextResult<> submit(ProfileRuntime& runtime, std::string_view draft_id);

// Removes the reply's rating; drafts stay.
TextResult<> clear(ProfileRuntime& runtime, std::string_view thread_id, std::string_view reply_id);

}  // namespace kestrova::runtime::reply_feedback
