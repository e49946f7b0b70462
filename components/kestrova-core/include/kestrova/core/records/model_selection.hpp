#pragma once

// The model chosen for one message: a model configuration, the saved version
// of it that the choice was made against, the reasoning effort and fast mode.
// Nested in a ComposerRequest, and a command argument and answer of its own
// (std::optional<ModelSelection> where a selection may be absent: null is
// none). The reader checks the JSON form only; whether the selection can be
// used is decided when a request carrying it is submitted.

#include <optional>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct ModelSelection {
  std::string config_id;  // "environment" names the start-up configuration
  std::string version;    // opaque, compared for equality only
  std::optional<std::string> effort;
  bool fast = false;

  bool operator==(const ModelSelection&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ModelSelection> {
  using T = kestrova::core::ModelSelection;
  static constexpr std::string_view name = "ModelSelection";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("config_id", &T::config_id),
      field("version", &T::version),
      field("effort", &T::effort),
      field("fast", &T::fast),
  };
};
