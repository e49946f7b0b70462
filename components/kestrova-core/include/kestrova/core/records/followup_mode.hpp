#pragma once

// How a message sent while a run is working is handled: queued, to become
// the thread's next run once the running one has ended, or steered into the
// running turn. The mode of a follow-up and also the general setting that the
// front end proposes by default.

#include "kestrova/base/json.hpp"

namespace kestrova::core {

enum class FollowupMode { queue, steer };

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::FollowupMode> {
  using E = kestrova::core::FollowupMode;
  static constexpr std::string_view name = "FollowupMode";
  static constexpr std::array spellings{
      spelling(E::queue, "queue"),
      spelling(E::steer, "steer"),
  };
};
