#pragma once

// The binding of a model configuration to the catalog it was taken from: the
// reasoning options, extra request parameters, the names of extra request
// headers (their values are secrets, kept with the API key), the model's
// metadata and the models it replaces. Written as the `adapter` of every
// ModelConfig, never null.
//
// Every key is always written; a missing key reads as its empty value, null is
// refused. The records check the JSON form only: the limits on options,
// headers and parameters belong to the model catalog.

#include <map>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

// Members of a free JSON object, in ascending byte order of their keys; a key
// given twice keeps its later value.
using JsonMembers = std::map<std::string, nlohmann::json>;

// Kind-aware: a member holding 1 differs from one holding 1.0.
bool equal_members(const JsonMembers& a, const JsonMembers& b);

// One reasoning effort with its display label and the request parameters that
// select it upstream. All three keys are required.
struct ReasoningOption {
  std::string id;  // one of the configuration's efforts
  std::string label;
  JsonMembers parameters;

  bool operator==(const ReasoningOption& other) const;
};

struct ModelAdapter {
  std::string service;
  std::string catalog;  // "kestrova-managed" for the hosted model service
  std::string revision;
  std::vector<ReasoningOption> options;
  JsonMembers parameters;  // added to every upstream request
  std::vector<std::string> headers;
  JsonMembers metadata;
  std::vector<std::string> replaces;

  // Field by field; free values kind-aware (1 and 1.0 differ), member order
  // never matters.
  bool operator==(const ModelAdapter& other) const;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ReasoningOption> {
  using T = kestrova::core::ReasoningOption;
  static constexpr std::string_view name = "ReasoningOption";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("label", &T::label),
      field("parameters", &T::parameters),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ModelAdapter> {
  using T = kestrova::core::ModelAdapter;
  static constexpr std::string_view name = "ModelAdapter";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("service", &T::service, with_default),
      field("catalog", &T::catalog, with_default),
      field("revision", &T::revision, with_default),
      field("options", &T::options, with_default),
      field("parameters", &T::parameters, with_default),
      field("headers", &T::headers, with_default),
      field("metadata", &T::metadata, with_default),
      field("replaces", &T::replaces, with_default),
  };
};
