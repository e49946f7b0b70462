#pragma once

// How much of the model's context window a run has filled: the token count of
// the engine's latest model request in the run's turn, and the window size
// when the engine reported one. Stored as JSON text in the `value` of
// `context_usage`, one row per run. The positional form holds exactly four
// values, the last possibly null.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/placed_record.hpp"

namespace kestrova::core {

struct ContextUsage {
  std::string run_id;
  std::string model;  // the `model` of the run's model profile
  std::uint64_t used_tokens = 0;
  std::optional<std::uint64_t> context_window;

  bool operator==(const ContextUsage&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ContextUsage> {
  using T = kestrova::core::ContextUsage;
  static constexpr std::string_view name = "ContextUsage";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("run_id", &T::run_id),
      field("model", &T::model),
      field("used_tokens", &T::used_tokens),
      field("context_window", &T::context_window),
  };
};

template <>
struct kestrova::base::json::Codec<kestrova::core::ContextUsage>
    : kestrova::core::PlacedRecordCodec<kestrova::core::ContextUsage, 4> {};
