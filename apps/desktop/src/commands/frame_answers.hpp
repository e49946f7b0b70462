#pragma once

// Turning a body's outcome into the frame's answer: a value as its JSON
// value (nothing as null), a failure text as the error answer. Shared by the
// command modules.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/store_error.hpp"
#include "shell/commands.hpp"

namespace kestrova::desktop::commands::frame {

inline shell::CommandAnswer failure(std::string text) {
  return std::unexpected(shell::command_error_from_string(std::move(text)));
}

template <class T>
shell::CommandAnswer value_of(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    return base::json::to_written_value(value);
  }
}

template <class T>
shell::CommandAnswer answer(std::expected<T, std::string> outcome) {
  if (!outcome) return failure(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return value_of(*outcome);
  }
}

template <class T>
shell::CommandAnswer store_answer(core::StoreResult<T> outcome) {
  if (!outcome) return failure(outcome.error().display());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return value_of(*outcome);
  }
}

}  // namespace kestrova::desktop::commands::frame
