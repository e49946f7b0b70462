#pragma once

// One tool call an agent engine made during a run. `arguments`, `result` and
// `error` are free JSON values of any kind (null is a value there, not an
// absence, so all seven keys are required); their object members are held and
// written in ascending key order, a key repeated in one object keeping its
// last value. `status` is any text to the reader; the run store admits only
// "running", "completed", "failed", "cancelled" and "interrupted".
// A call read from the store keeps the three values as their stored text
// until something reads them (most loads never look at them).

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_deferred.hpp"

namespace kestrova::core {

struct ToolCall {
  std::string run_id;
  std::string call_id;  // unique within the run
  std::string name;
  base::json::DeferredValue arguments;
  base::json::DeferredValue result;
  base::json::DeferredValue error;
  std::string status;

  // Kind-aware: 1 and 1.0 differ in a value.
  bool operator==(const ToolCall& other) const;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ToolCall> {
  using T = kestrova::core::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("run_id", &T::run_id),
      field("call_id", &T::call_id),
      field("name", &T::name),
      field("arguments", &T::arguments),
      field("result", &T::result),
      field("error", &T::error),
      field("status", &T::status),
  };
};
