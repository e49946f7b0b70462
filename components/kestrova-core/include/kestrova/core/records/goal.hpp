#pragma once

// A thread's long-running objective. `status` is a plain text here ("active",
// "paused", "blocked", "complete" or "cleared"); the conversation database
// enforces the words. `running_since` is not stored: the loader computes it
// from the goal's runs. The reader skips unknown keys.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct Goal {
  std::string id;
  std::string thread_id;
  std::string objective;
  std::string status;
  std::string source_run_id;                    // the run whose request set the goal
  std::optional<std::string> completed_run_id;  // the run whose report completed or blocked it
  std::int64_t revision = 0;                    // 1 when created, one more at every change of status
  std::int64_t elapsed_ms = 0;
  std::int64_t idle_turns = 0;  // accounted turns in a row without progress
  std::optional<std::string> reason;  // why it is paused or blocked
  std::int64_t created_at = 0;
  std::optional<std::int64_t> running_since;  // start of its unaccounted active run

  bool operator==(const Goal&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::Goal> {
  using T = kestrova::core::Goal;
  static constexpr std::string_view name = "Goal";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("thread_id", &T::thread_id),
      field("objective", &T::objective),
      field("status", &T::status),
      field("source_run_id", &T::source_run_id),
      field("completed_run_id", &T::completed_run_id),
      field("revision", &T::revision),
      field("elapsed_ms", &T::elapsed_ms),
      field("idle_turns", &T::idle_turns),
      field("reason", &T::reason),
      field("created_at", &T::created_at),
      field("running_since", &T::running_since),
  };
};
