#pragma once

// Turns a stored model selection into one that names a live configuration:
// the current version of its own configuration, or, once that is deleted,
// the first live catalog configuration that stands in for its model. Reads
// only.

#include <expected>
#include <string>

#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_selection.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::model_refresh {

// The refreshed selection, or a store error's display text ("模型配置不存在"
// for a version that was never stored). "environment" comes back unchanged
// without touching the store; so does a selection nothing replaces. The
// store mutex is held across both reads.
std::expected<core::ModelSelection, std::string> refresh_selection(ProfileRuntime& runtime,
                                                                   const core::ModelSelection& selection);

// Whether `head` (a live head's configuration) stands in for `stored`: the
// same non-empty adapter catalog, base address and protocol, and the same
// model or `stored`'s model in head's `replaces`. Exact comparisons.
bool replaces_model(const core::ModelConfig& head, const core::ModelConfig& stored);

}  // namespace kestrova::runtime::model_refresh
