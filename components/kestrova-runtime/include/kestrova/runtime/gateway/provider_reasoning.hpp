#pragma once

// The reasoning rules of the request translation: which reasoning items of a
// Responses input go upstream, and the effort the connection was set up with.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::runtime::provider_reasoning {

// Whether one Responses input item goes upstream; a reasoning item may be
// reshaped. Items whose "type" is not the text "reasoning" stay unchanged.
// `deepseek` (the configuration's preset is "deepseek") keeps the readable
// "content" and drops "encrypted_content"; otherwise the encrypted form stays
// and "content" goes. An item without the form that stays is dropped.
bool keep_input_item(bool deepseek, nlohmann::json& item);

// With an effort: "reasoning"."effort" becomes it ("reasoning" made an object
// when it is not one). Without: an object "reasoning" loses "effort", and goes
// when it is then empty; a "reasoning" of another kind is left alone.
void apply_effort(nlohmann::json& body, std::optional<std::string_view> effort);

}  // namespace kestrova::runtime::provider_reasoning
