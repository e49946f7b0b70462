#pragma once

// The engine configuration file config.toml, composed step by step. Each step
// takes the text composed so far, reads it as a TOML document, changes some
// keys and writes the whole document again in the one normalised layout of
// the file (top-level keys first, then tables depth first, keys in ascending
// byte order), so the text never depends on how earlier input looked.
//
// The launch runs: the model section (or the managed stub, or nothing), the
// catalog path, the tool host entry (tool_host_entry.hpp), the sandbox and
// environment step (managed_env.hpp), the memory step, and the saved skill
// states of the previous file. In concurrent mode the same text travels as
// "-c" overrides instead of being written to the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/engine_result.hpp"

namespace kestrova::codex {

// The first text of a launch without a model but with a managed research
// environment (47 bytes).
inline constexpr std::string_view kManagedStubConfig = "[features]\nshell_tool=false\nunified_exec=false\n";

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kModelCatalogFileName = "models.json";

// The model section: the provider "kestrova" at the model's base URL, reading
// its key from KESTROVA_PROVIDER_API_KEY, the engine's own tools and
// extensions off; with `mock_server_command`, the fixture MCP server entry
// "kestrova_mock". The provider key itself is never written.
EngineResult<std::string> write_model_config(const ModelSetup& model,
                                             const std::optional<std::filesystem::path>& mock_server_command);

// Sets the top-level `model_catalog_json` to the path of the catalog file.
// Config "模型配置格式无效" when `text` is not TOML.
EngineResult<std::string> set_model_catalog_path(std::string_view text, const std::filesystem::path& catalog_file);

// Sets `features.memories` and replaces the `memories` table; with a model,
// its slug extracts and consolidates the memories. Applying it twice gives
// the text of applying it once.
EngineResult<std::string> write_memory_config(std::string_view text, bool memories,
                                              const std::optional<ModelSetup>& model);

// Carries the per-skill enable states (`skills.config`, each {path, enabled})
// of the config.toml at `existing_file` over into `text`. A missing file
// carries nothing over; any other failure to read it fails the step, so a
// rewrite never silently drops the states the engine saved. A previous file
// without a `skills.config` array leaves `text` exactly as it is.
EngineResult<std::string> merge_saved_skill_states(std::string_view text, const std::filesystem::path& existing_file);

// Every setting of `text` except those under `skills`, as "key.path=value"
// texts for "-c" arguments, depth first in key order.
EngineResult<std::vector<std::string>> config_overrides(std::string_view text);

}  // namespace kestrova::codex
