#pragma once

// The outcome of one test of a model configuration. Stored as compact JSON
// text in the `result` column of `model_tests`, one row per tested version;
// std::optional<ModelTestResult> where a result may be absent (written null).
// All four keys are required.

#include <cstdint>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct ModelTestResult {
  bool passed = false;  // false for a failed or cancelled test
  std::string message;  // shown to the user; "测试已取消" when cancelled
  std::int64_t checked_at = 0;   // wall clock at the end, ms since the epoch
  std::uint64_t elapsed_ms = 0;  // monotonic duration of the test

  bool operator==(const ModelTestResult&) const = default;
};

inline constexpr std::string_view kModelTestCancelled = "测试已取消";

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ModelTestResult> {
  using T = kestrova::core::ModelTestResult;
  static constexpr std::string_view name = "ModelTestResult";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("passed", &T::passed),
      field("message", &T::message),
      field("checked_at", &T::checked_at),
      field("elapsed_ms", &T::elapsed_ms),
  };
};
