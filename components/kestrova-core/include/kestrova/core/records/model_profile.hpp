#pragma once

// The model parameters a run or a follow-up was sent with. Stored as JSON text
// in the `profile` columns of `runs` and `followups`, and nested in `Run` and
// `Followup`. The reader requires all five keys and skips unknown ones.

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct ModelProfile {
  std::string model;
  std::string provider;
  std::string base_url;
  std::string reasoning_effort;
  std::string version;

  // Equal when all five texts are equal byte for byte; a repeated request is
  // matched against the stored profile this way.
  bool operator==(const ModelProfile&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ModelProfile> {
  using T = kestrova::core::ModelProfile;
  static constexpr std::string_view name = "ModelProfile";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("model", &T::model),
      field("provider", &T::provider),
      field("base_url", &T::base_url),
      field("reasoning_effort", &T::reasoning_effort),
      field("version", &T::version),
  };
};
