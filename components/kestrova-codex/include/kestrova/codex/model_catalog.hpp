#pragma once

// The engine's model catalog: a JSON object whose `models` array describes
// every model the engine may use, one entry (an object with its `slug`) per
// model. A launch with a model hands the engine a catalog of its own, written
// as models.json: the caller's, or else the one entry of the model in the
// catalog built into the engine program (the pinned catalog).

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

// The entry of a model the pinned catalog does not know.
nlohmann::json default_catalog_entry(std::string_view slug);

// Marks every entry to carry the engine's skill and app usage instructions.
// InvalidResponse "missing model catalog" when `catalog` is not an object
// with a `models` array.
EngineResult<void> prepare_model_catalog(nlohmann::json& catalog);

// Makes the launch's model catalog final: the given one, or the one-entry
// catalog from the pinned catalog; prepared either way, and with the model's
// catalog grants on its entry. Needs a model.
boost::asio::awaitable<EngineResult<void>> settle_model_catalog(EngineLaunch& launch,
                                                                const platform::Environment& desktop,
                                                                Duration run_limit);

namespace catalog {

// The first entry whose `slug` is a JSON string equal to `slug`; null when
// none is. Entries that are not objects never match.
const nlohmann::json* find_by_slug(const nlohmann::json& entries, std::string_view slug);

// Sets each key of `grants` (an object) on every entry of the catalog whose
// `slug` is `slug`, replacing what the entry held.
void grant(nlohmann::json& catalog, std::string_view slug, const nlohmann::json& grants);

// Runs the engine program with "debug models --bundled" (at most `run_limit`)
// and answers {"models": [the model's entry]}, the default entry when the
// pinned catalog has none for the slug.
boost::asio::awaitable<EngineResult<nlohmann::json>> pinned_catalog(const EngineLaunch& launch,
                                                                    const platform::Environment& desktop,
                                                                    Duration run_limit);

}  // namespace catalog

}  // namespace kestrova::codex
