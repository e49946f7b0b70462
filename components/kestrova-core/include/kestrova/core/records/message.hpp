#pragma once

// One message of a run. Every run has two: the user's prompt and the
// assistant's reply (partial until the run succeeds). The reader requires all
// five keys and takes any text as role and content. `run_id` and `content`
// stay top-level keys: stored snapshots are searched through them in SQL.

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct Message {
  std::string id;
  std::string run_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  bool partial = false;

  bool operator==(const Message&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::Message> {
  using T = kestrova::core::Message;
  static constexpr std::string_view name = "Message";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("run_id", &T::run_id),
      field("role", &T::role),
      field("content", &T::content),
      field("partial", &T::partial),
  };
};
