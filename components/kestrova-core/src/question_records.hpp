#pragma once

// Reading stored question records, shared by the question and notification
// stores: members of the record's JSON, and the follow-up that carries a
// question's answer (the statement the follow-up store runs for it).

#include <kestrova/base/json.hpp>
#include <kestrova/core/records/composer_request.hpp>
#include <kestrova/core/sqlite.hpp>

#include <nlohmann/json.hpp>

#include "row_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core::question_records {

// The member `key` of `value` when it is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

// The member `key` of `value` when it is a text.
inline std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The "questions" list of a question record, when it has one.
inline const nlohmann::json* questions_list(const nlohmann::json& result) {
  const nlohmann::json* questions = member(result, "questions");
  return questions != nullptr && questions->is_array() ? questions : nullptr;
}

// A stored JSON text as a free value; text that does not parse is
// StoreError::Json with the reader's message.
inline StoreResult<nlohmann::json> stored_json(std::string_view text) {
  return read_stored<nlohmann::json>(text);
}

// What a question's state and its answering read of the follow-up whose id
// is the question's id.
struct AnswerFollowup {
  std::string status;
  std::string prompt;  // the prompt of its request
  std::optional<std::string> error;
  std::optional<std::int64_t> created_at;
};

inline StoreResult<std::optional<AnswerFollowup>> answer_followup(Connection& connection,
                                                                  std::string_view followup_id) {
  return connection.query_optional(
      "SELECT status,request,error,created_at FROM followups WHERE id=?1",
      [](const Row& row) -> StoreResult<AnswerFollowup> {
        AnswerFollowup followup;
        ComposerRequest request;
        auto read = RowFields(row)
                        .text(0, followup.status)
                        .json(1, request)
                        .optional_text(2, followup.error)
                        .optional_integer(3, followup.created_at)
                        .result(0);
        if (!read) return std::unexpected(std::move(read.error()));
        followup.prompt = std::move(request.prompt);
        return followup;
      },
      followup_id);
}

}  // namespace kestrova::core::question_records
