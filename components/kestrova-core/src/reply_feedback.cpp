// The draft of a reply rating: which question and answer pairs of a thread a
// rating carries, and where the rated one sits among them.

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/core/records/reply_feedback.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::core {
namespace {

// Texts of one question or answer, joined by a blank line between
// consecutive parts and nothing at the ends.
class FeedbackJoin {
 public:
  void add(std::string_view part) {
    if (parts_++ > 0) text_ += "\n\n";
    text_ += part;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t parts_ = 0;
};

using FeedbackItems = std::vector<const ConversationItem*>;

// The answer of a message of `run` from the run's own items (answer_text).
std::string feedback_answer(const Run& run, const FeedbackItems& run_items,
                            std::string_view message_text) {
  if (run.content_schema != 1) return std::string(message_text);
  FeedbackJoin all;
  FeedbackJoin finals;
  bool has_final = false;
  for (const ConversationItem* item : run_items) {
    if (item->kind != "message" || base::is_blank(item->content)) continue;
    all.add(item->content);
    if (item->phase == "final_answer") {
      finals.add(item->content);
      has_final = true;
    }
  }
  return has_final ? finals.take() : all.take();
}

}  // namespace

std::string ReplyFeedback::answer_text(const Run& run, std::span<const ConversationItem> items,
                                       std::string_view message_text) {
  FeedbackItems run_items;
  for (const ConversationItem& item : items) {
    if (item.run_id == run.id) run_items.push_back(&item);
  }
  return feedback_answer(run, run_items, message_text);
}

StoreResult<ReplyFeedback> ReplyFeedback::build(const Conversation& conversation,
                                                std::string_view reply_id) {
  // Every lookup by run id keeps list order; a run id that occurs twice
  // names its first run.
  std::unordered_map<std::string_view, const Run*> runs;
  for (const Run& run : conversation.runs) runs.try_emplace(run.id, &run);
  std::unordered_map<std::string_view, FeedbackItems> items;
  for (const ConversationItem& item : conversation.items) items[item.run_id].push_back(&item);
  std::unordered_map<std::string_view, std::vector<std::string_view>> user_texts;
  for (const Message& message : conversation.messages) {
    if (message.role == "user") user_texts[message.run_id].push_back(message.content);
  }

  const FeedbackItems no_items;
  std::vector<FeedbackPair> pairs;
  std::optional<std::size_t> rated;
  for (const Message& message : conversation.messages) {
    if (message.role != "assistant") continue;
    const auto run_entry = runs.find(message.run_id);
    if (run_entry == runs.end()) continue;
    const Run& run = *run_entry->second;
    if (!is_terminal(run.status)) continue;
    const auto item_entry = items.find(run.id);
    const FeedbackItems& run_items = item_entry == items.end() ? no_items : item_entry->second;
    std::string answer = feedback_answer(run, run_items, message.content);
    if (base::is_blank(answer)) continue;
    if (message.id == reply_id) {
      rated = pairs.size();
      if (run.status != RunStatus::succeeded) {
        return std::unexpected(StoreError::message(kReplyNotRatableMessage));
      }
    }

    FeedbackJoin question;
    if (const auto texts = user_texts.find(run.id); texts != user_texts.end()) {
      for (std::string_view text : texts->second) question.add(text);
    }
    for (const ConversationItem* item : run_items) {
      if (item->kind == "user") question.add(item->content);
    }
    pairs.push_back(FeedbackPair{
        .question = question.take(),
        .answer = std::move(answer),
        .model = run.profile.model,
        .provider = run.profile.provider,
        .reasoning_effort = run.profile.reasoning_effort,
        .started_at = run.created_at,
        .finished_at = run.finished_at,
    });
  }
  if (!rated) return std::unexpected(StoreError::message(kReplyNotFoundMessage));

  // The pair before the rated one and the one after it when both exist,
  // otherwise the pairs nearest the end or the beginning.
  const std::size_t count = pairs.size();
  const std::size_t last_window = count >= kFeedbackContextPairs ? count - kFeedbackContextPairs : 0;
  const std::size_t start = std::min(last_window, *rated == 0 ? 0 : *rated - 1);
  const std::size_t end = std::min(count, start + kFeedbackContextPairs);

  ReplyFeedback draft;
  draft.schema_version = 1;
  draft.submission_id = base::new_uuid_v4();
  draft.reply_id = std::string(reply_id);
  draft.target_index = *rated - start;
  draft.context.assign(std::make_move_iterator(pairs.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(pairs.begin() + static_cast<std::ptrdiff_t>(end)));
  // The writer cannot fail on these records (ill-formed text is written as
  // U+FFFD), so only the size can refuse the context.
  if (base::json::to_string(draft.context).size() > kFeedbackContextMaxBytes) {
    return std::unexpected(StoreError::message(kFeedbackContextTooLongMessage));
  }
  return draft;
}

}  // namespace kestrova::core
