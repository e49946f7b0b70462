/*
 * Records the questions an engine request asks and closes them when the receipt for that request
 * arrives. register_question validates and redacts the params, stores them and then enters the
 * request id in the caller's PendingQuestions map. record_answer takes that entry out and passes
 * its call key and answer_sent flag to the store. A receipt whose id is not in the map is ignored
 * and counts as success.
 */
#include "kestrova/runtime/conversation/synchronous_questions.hpp"

#include <algorithm>
#include <utility>

#include "kestrova/base/text.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/questions.hpp"
#include "kestrova/runtime/conversation/question_redaction.hpp"

namespace kestrova::runtime::synchronous_questions {

std::expected<std::vector<NativeQuestion>, base::json::Error> read_questions(const nlohmann::json& value) {
  return base::json::from_value<std::vector<NativeQuestion>>(value);
}

// A description of white space alone counts as none: "Yes" with " " stays "Yes", while "Yes" with
// "Go on" becomes "Yes：Go on".
std::string option_text(const NativeOption& option) {
  if (base::trim_white_space(option.description).empty()) return option.label;
  return option.label + "：" + option.description;
}

nlohmann::json question_input(std::vector<NativeQuestion> questions) {
  nlohmann::json stored = nlohmann::json::array();
  for (NativeQuestion& question : questions) {
    nlohmann::json entry = nlohmann::json::object();
    entry["title"] = std::move(question.question);
    // Absent options leave the key out, whereas an empty list is stored as an empty array.
    if (question.options) {
      nlohmann::json options = nlohmann::json::array();
      for (const NativeOption& option : *question.options) options.push_back(option_text(option));
      entry["options"] = std::move(options);
    }
    stored.push_back(std::move(entry));
  }
  return stored;
}

TextResult<> register_question(ProfileRuntime& runtime, PendingQuestions& pending, std::string_view run_id,
                               std::string_view turn_id, agent::RequestId request_id, const nlohmann::json& params) {
  // For anything but an object, end() is a mere filler; the next test rejects such params before
  // item_id is read.
  const auto item_id = params.is_object() ? params.find("itemId") : params.end();
  if (!params.is_object() || item_id == params.end() || !item_id->is_string()) {
    return std::unexpected(std::string(kNoItemId));
  }
  std::string key = std::string(kCallPrefix) + item_id->get<std::string>();
  // The same request may come again for the same item, but not for another one.
  if (auto entry = pending.find(request_id); entry != pending.end() && entry->second.tool_call_key != key) {
    return std::unexpected(std::string(kOtherCall));
  }
  const auto value = params.find("questions");
  auto questions = read_questions(value == params.end() ? nlohmann::json() : *value);
  if (!questions) return std::unexpected(std::string(kInvalidQuestions));
  // One secret question refuses the whole batch, before anything is stored.
  if (std::ranges::any_of(*questions, &NativeQuestion::is_secret)) return std::unexpected(std::string(kSecretRefused));
  // Gathered before question_input consumes the vector. The stored arguments leave the ids out, so
  // they go to the store separately, in question order.
  std::vector<std::string> native_ids;
  for (const NativeQuestion& question : *questions) native_ids.push_back(question.id);
  const nlohmann::json arguments =
      questions::redact_strings(runtime, nlohmann::json{{"questions", question_input(std::move(*questions))}});
  auto recorded = runtime.with_store([&](core::Store& store) {
    return core::questions::record_request(store, run_id, turn_id, key, arguments, native_ids);
  });
  if (!recorded) return std::unexpected(recorded.error().display());
  // Entered only after the store call succeeded, so a failed one adds no entry. For a repeated
  // request try_emplace keeps the old entry with its answer_sent flag.
  pending.try_emplace(std::move(request_id), PendingQuestion{std::move(key), false});
  runtime.publish_revision();
  return {};
}

TextResult<> record_answer(ProfileRuntime& runtime, PendingQuestions& pending, std::string_view run_id,
                           std::string_view turn_id, const nlohmann::json& params) {
  const nlohmann::json value = params.is_object() ? params.value("requestId", nlohmann::json()) : nlohmann::json();
  auto request_id = agent::RequestId::from_json(value);
  if (!request_id) return std::unexpected(std::string(kInvalidReceipt));
  const auto entry = pending.find(*request_id);
  if (entry == pending.end()) return {};
  // Moved out first, because erase destroys the entry and the store call still needs its key and
  // flag.
  const PendingQuestion question = std::move(entry->second);
  pending.erase(entry);
  auto closed = runtime.with_store([&](core::Store& store) {
    return core::answer_sync_question(store, run_id, turn_id, question.tool_call_key, question.answer_sent);
  });
  if (!closed) return std::unexpected(closed.error().display());
  runtime.publish_revision();
  return {};
}

}  // namespace kestrova::runtime::synchronous_questions
