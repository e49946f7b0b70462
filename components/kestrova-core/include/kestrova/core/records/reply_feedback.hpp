#pragma once

// A rating of one assistant reply (ReplyFeedback) with the neighbouring
// question and answer pairs of its thread as context (FeedbackPair). A draft
// is stored as JSON text in the `payload` of `reply_feedback_drafts`; the
// submitted record, as a free value (base::json::to_value, keys in ascending
// byte order), is the body of the request to "feedback/replies".
//
// Both records are strict: an unknown key fails the read. Every key is
// written; `reason` and `finished_at` as null when absent.
//
// A draft is built from a conversation snapshot (ReplyFeedback::build): the
// rated reply's question and answer pair with up to two neighbours, and the
// rated pair's position among them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/conversation.hpp"
#include "kestrova/core/store_error.hpp"

namespace kestrova::core {

// The refusals of ReplyFeedback::build.
inline constexpr std::string_view kReplyNotRatableMessage = "此回复暂不可评价";
inline constexpr std::string_view kReplyNotFoundMessage = "回复不存在或尚未完成";
inline constexpr std::string_view kFeedbackContextTooLongMessage = "相邻问答内容过长，暂时无法提交反馈";
// The most pairs a draft's context holds, and the most bytes of its JSON text.
inline constexpr std::size_t kFeedbackContextPairs = 3;
inline constexpr std::size_t kFeedbackContextMaxBytes = 262144;

struct FeedbackPair {
  std::string question;  // the user's text of the turn
  std::string answer;    // the assistant's answer of the turn
  std::string model;     // from the turn's model profile
  std::string provider;
  std::string reasoning_effort;
  std::int64_t started_at = 0;  // creation of the turn's run
  std::optional<std::int64_t> finished_at;

  bool operator==(const FeedbackPair&) const = default;
};

struct ReplyFeedback {
  std::uint8_t schema_version = 1;
  std::string submission_id;  // also the id of its draft row
  std::string reply_id;       // the rated assistant message
  std::string rating;         // "positive" or "negative"; "" in a draft
  std::optional<std::string> reason;  // one of reply_feedback_reasons(rating)
  std::string details;                // the user's words; may be empty
  std::uint64_t target_index = 0;     // the rated reply's pair within `context`
  std::vector<FeedbackPair> context;  // oldest first
  std::int64_t submitted_at = 0;      // 0 in a draft
  std::string client_version;         // "" in a draft

  // The draft for the assistant message `reply_id` of `conversation`: a fresh
  // submission id, the pairs of every assistant message whose run has ended
  // and whose answer is not blank, cut to the window around the rated one,
  // and empty rating, reason, details, client version and submission time.
  // The rated reply must be such a message ("回复不存在或尚未完成") of a
  // succeeded run ("此回复暂不可评价"); pairs of runs that failed, were
  // cancelled or interrupted still count as context. A context whose JSON
  // text exceeds kFeedbackContextMaxBytes is kFeedbackContextTooLongMessage.
  // Touches no table.
  static StoreResult<ReplyFeedback> build(const Conversation& conversation, std::string_view reply_id);

  // The answer of one assistant message of `run` for feedback: for a run of
  // content schema 1, its non-blank message items among `items` (all items of
  // the snapshot; other runs' are passed over), only the final answers when
  // there are any, joined by a blank line; otherwise `message_text` itself.
  static std::string answer_text(const Run& run, std::span<const ConversationItem> items,
                                 std::string_view message_text);

  bool operator==(const ReplyFeedback&) const = default;
};

// The reason codes a rating admits, in their order; none for another rating.
std::span<const std::string_view> reply_feedback_reasons(std::string_view rating);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::FeedbackPair> {
  using T = kestrova::core::FeedbackPair;
  static constexpr std::string_view name = "FeedbackPair";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("question", &T::question),
      field("answer", &T::answer),
      field("model", &T::model),
      field("provider", &T::provider),
      field("reasoning_effort", &T::reasoning_effort),
      field("started_at", &T::started_at),
      field("finished_at", &T::finished_at),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReplyFeedback> {
  using T = kestrova::core::ReplyFeedback;
  static constexpr std::string_view name = "ReplyFeedback";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version),
      field("submission_id", &T::submission_id),
      field("reply_id", &T::reply_id),
      field("rating", &T::rating),
      field("reason", &T::reason),
      field("details", &T::details),
      field("target_index", &T::target_index),
      field("context", &T::context),
      field("submitted_at", &T::submitted_at),
      field("client_version", &T::client_version),
  };
};
