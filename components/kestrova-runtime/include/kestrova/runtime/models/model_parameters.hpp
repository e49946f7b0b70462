#pragma once

// Model parameters: maps from a dotted JSON path ("reasoning.effort", one to
// three segments) to a value written into the body of every upstream model
// request. The adapter of a configuration has one map, and each of its
// reasoning options another.

#include <nlohmann/json.hpp>

#include "kestrova/core/records/model_adapter.hpp"
#include "kestrova/core/records/model_config.hpp"

namespace kestrova::runtime::model_parameters {

// Writes `parameters` into the object `body`, key by key in byte order: the
// path's objects are created where missing or not objects (the old value is
// dropped), and the last segment is set to a copy of the value. A shorter
// path therefore comes before a longer one that extends it. Cannot fail.
void apply_parameters(nlohmann::json& body, const core::JsonMembers& parameters);

// Rewrites the reasoning parameters of a request body from `config`, whose
// `default_effort` is the effort chosen for the request. With options: the
// top-level "reasoning" and "reasoning_effort" go, the adapter's parameters
// are applied, then those of the option whose id is the chosen effort. Without
// options only the adapter's parameters are applied.
void effort_parameter(const core::ModelConfig& config, nlohmann::json& body);

}  // namespace kestrova::runtime::model_parameters
