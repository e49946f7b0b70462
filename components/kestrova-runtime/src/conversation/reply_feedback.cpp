/*
 * Wraps the feedback store's draft and rating calls for the runtime and turns their errors into
 * display text. One shared template runs each call inside with_store and converts the result,
 * whether or not it carries a value. For a rating, prepare creates a draft, load_draft hands its
 * contents to the store under the draft id, and submit saves the rating by that id; get_rating and
 * clear go by thread and reply instead.
 */
#include "kestrova/runtime/conversation/reply_feedback.hpp"

#include "kestrova/core/feedback_store.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::reply_feedback {

namespace reply_feedback_detail {

// One feedback-store call under the store mutex, its error as display text.
template <class F>
auto with_feedback_store(ProfileRuntime& runtime, F&& call) {
  auto result = runtime.with_store([&](core::Store& store) { return call(store); });
  using Value = typename decltype(result)::value_type;
  if (!result) {
    return TextResult<Value>(std::unexpect, result.error().display());
  }
  // A void result has no value to dereference, so the branch is chosen at compile time; a plain if
  // would fail to compile for void.
  if constexpr (std::is_void_v<Value>) {
    return TextResult<Value>();
  } else {
    return TextResult<Value>(std::move(*result));
  }
}

}  // namespace reply_feedback_detail

TextResult<std::string> prepare(ProfileRuntime& runtime, std::string_view thread_id, std::string_view reply_id) {
  return reply_feedback_detail::with_feedback_store(
      runtime, [&](core::Store& store) { return core::feedback_store::create_draft(store, thread_id, reply_id); });
}

TextResult<std::optional<std::string>> get_rating(ProfileRuntime& runtime, std::string_view thread_id,
                                                  std::string_view reply_id) {
  return reply_feedback_detail::with_feedback_store(
      runtime, [&](core::Store& store) { return core::feedback_store::rating(store, thread_id, reply_id); });
}

// Calls submit_draft and returns the ReplyFeedback that the store hands back. It does not call
// save_rating; that is left to submit, a separate step.
TextResult<core::ReplyFeedback> load_draft(ProfileRuntime& runtime, std::string_view draft_id,
                                           std::string_view rating, const std::optional<std::string>& reason,
                                           std::string_view details, std::string_view client_version) {
  // The details are the user's own words and leave for the feedback service:
  // a stored credential in them is removed first.
  const std::string redacted = models::redact_secrets(runtime, details);
  return reply_feedback_detail::with_feedback_store(runtime, [&](core::Store& store) {
    return core::feedback_store::submit_draft(store, draft_id, rating, reason, redacted, client_version);
  });
}

// Needs only the draft id: thread, reply and rating are not passed again.
TextResult<> submit(ProfileRuntime& runtime, std::string_view draft_id) {
  return reply_feedback_detail::with_feedback_store(
      runtime, [&](core::Store& store) { return core::feedback_store::save_rating(store, draft_id); });
}

TextResult<> clear(ProfileRuntime& runtime, std::string_view thread_id, std::string_view reply_id) {
  return reply_feedback_detail::with_feedback_store(
      runtime, [&](core::Store& store) { return core::feedback_store::clear_rating(store, thread_id, reply_id); });
}

}  // namespace kestrova::runtime::reply_feedback
