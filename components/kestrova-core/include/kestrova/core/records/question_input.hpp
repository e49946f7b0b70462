#pragma once

// The questions an agent asks the user through the question tools, as they
// arrive in the arguments of the call. Only read, never written; both records
// are strict (an unknown key is refused). Nothing is trimmed or shortened on
// reading; the count and length limits are checked by validate_questions.

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct QuestionInput {
  std::string title;
  // The answer choices; none means the user answers freely. An empty list is
  // present and empty.
  std::optional<std::vector<std::string>> options;

  bool operator==(const QuestionInput&) const = default;
};

struct QuestionsInput {
  std::vector<QuestionInput> questions;  // in the order they are asked

  bool operator==(const QuestionsInput&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::QuestionInput> {
  using T = kestrova::core::QuestionInput;
  static constexpr std::string_view name = "QuestionInput";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("title", &T::title),
      field("options", &T::options),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::QuestionsInput> {
  using T = kestrova::core::QuestionsInput;
  static constexpr std::string_view name = "QuestionsInput";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("questions", &T::questions),
  };
};
