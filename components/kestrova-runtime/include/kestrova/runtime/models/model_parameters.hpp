#pragma once

// Model parameters: maps from a dotted JSON path ("reasoning.effort", one to
// three segments) to a value written into the body of every upstream model
// request. The adapter of a configuration has one map, and each of its
// reasoning options another.

#include <expected>
#include <string>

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

// The adapter's options (at most 12, ids unique, each an effort, labelled)
// and header count (at most 16), then every parameters map.
std::expected<void, std::string> validate_options(const core::ModelConfig& config);

// At most 16 keys and 8192 bytes of compact JSON; each key one to three
// segments of A-Z, a-z, 0-9 and "_", the first no reserved request field.
std::expected<void, std::string> validate_parameters(const core::JsonMembers& parameters);

}  // namespace kestrova::runtime::model_parameters
