/*
 * Settles the model catalog an engine is started with. A catalog in the launch serves as the base;
 * otherwise the engine program is run to print its bundled one, which is cut down to the entry of
 * the chosen model. The result gets the usage flags and then any grants for the chosen model. All
 * this happens on a separate value, which is stored in the launch only at the end, so a failure
 * leaves the launch as it was.
 */
#include "kestrova/codex/model_catalog.hpp"

#include "kestrova/base/json.hpp"
#include "kestrova/codex/child_run.hpp"
#include "kestrova/codex/managed_env.hpp"

namespace kestrova::codex {

using nlohmann::json;

namespace {

// The `models` array of a catalog; null when it has none.
json* models_of(json& catalog) {
  if (!catalog.is_object()) return nullptr;
  auto models = catalog.find("models");
  // The pointer refers into `catalog`, so it is valid only while that array stays in place.
  return models != catalog.end() && models->is_array() ? &*models : nullptr;
}

// Whether `entry` is an object whose `slug` is the text `slug`.
bool has_slug(const json& entry, std::string_view slug) {
  if (!entry.is_object()) return false;
  auto found = entry.find("slug");
  // The type is tested first because get_ref throws when the value is not a string.
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == slug;
}

}  // namespace

// The entry for a model that the bundled catalog does not list. The slug also serves as the
// display name; everything else is the same for any model.
json default_catalog_entry(std::string_view slug) {
  return json{
      {"slug", slug},
      {"display_name", slug},
      {"description", nullptr},
      {"base_instructions", ""},
      {"default_reasoning_level", nullptr},
      {"supported_reasoning_levels", json::array()},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", 0},
      {"availability_nux", nullptr},
      {"upgrade", nullptr},
      {"support_verbosity", false},
      {"default_verbosity", nullptr},
      {"default_reasoning_summary", "auto"},
      {"apply_patch_tool_type", nullptr},
      {"truncation_policy", {{"limit", 10000}, {"mode", "tokens"}}},
      {"experimental_supported_tools", json::array()},
      {"input_modalities", json::array({"text"})},
      {"context_window", 272000},
      {"effective_context_window_percent", 95},
  };
}

EngineResult<void> prepare_model_catalog(json& catalog) {
  json* models = models_of(catalog);
  // A missing array is an error, but an empty one passes and stays empty.
  if (models == nullptr) return std::unexpected(AgentError::invalid_response("missing model catalog"));
  for (json& entry : *models) {
    // Only objects come from either source; anything else is left as it is.
    if (!entry.is_object()) continue;
    entry["include_skills_usage_instructions"] = true;
    entry["include_apps_usage_instructions"] = true;
  }
  return {};
}

boost::asio::awaitable<EngineResult<void>> settle_model_catalog(EngineLaunch& launch,
                                                                const platform::Environment& desktop,
                                                                Duration run_limit) {
  // The launch must have a model, which launch_engine checks before the call. It is taken by
  // reference, so it must outlive this coroutine.
  ModelSetup& model = *launch.model;
  json settled;
  if (model.catalog) {
    settled = *model.catalog;
  } else {
    auto pinned = co_await catalog::pinned_catalog(launch, desktop, run_limit);
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    settled = std::move(*pinned);
  }
  if (auto prepared = prepare_model_catalog(settled); !prepared) co_return prepared;
  // Grants come after the flags, so a grant with the same key wins for the chosen model.
  if (model.catalog_grants) catalog::grant(settled, model.slug, *model.catalog_grants);
  model.catalog = std::move(settled);
  co_return EngineResult<void>();
}

namespace catalog {

const json* find_by_slug(const json& entries, std::string_view slug) {
  if (!entries.is_array()) return nullptr;
  for (const json& entry : entries) {
    // The first match wins, and the pointer refers into `entries`. In contrast, `grant` below
    // changes every entry with the slug.
    if (has_slug(entry, slug)) return &entry;
  }
  return nullptr;
}

void grant(json& catalog, std::string_view slug, const json& grants) {
  json* models = models_of(catalog);
  // Without a models array or an object of grants this does nothing and reports nothing; `update`
  // would throw on grants that are not an object.
  if (models == nullptr || !grants.is_object()) return;
  for (json& entry : *models) {
    // Replaces whole top-level values and does not merge nested ones: granting `{"a":{"x":1}}` to
    // an entry with `{"a":{"y":2}}` leaves only `x` in `a`.
    if (has_slug(entry, slug)) entry.update(grants);
  }
}

boost::asio::awaitable<EngineResult<json>> pinned_catalog(const EngineLaunch& launch,
                                                          const platform::Environment& desktop, Duration run_limit) {
  // The child run starts from the same credential-free environment as the engine and uses the same
  // home, but gets none of the managed variables.
  EngineCommand command = engine_command(launch.engine_program, desktop);
  command.environment.set("CODEX_HOME", path_text(launch.codex_home()));
  platform::SpawnOptions options{command.program, {"debug", "models", "--bundled"}, std::move(command.environment),
                                 launch.state_root};
  auto run = co_await run_to_end(std::move(options), run_limit);
  if (!run) {
    // Only a run over its time limit is reported as a timeout; the other failures are reported as
    // spawn errors with their system number.
    if (run.error().kind == ChildRunFailure::Kind::timed_out) {
      co_return std::unexpected(AgentError::timeout("binary/bundled-models"));
    }
    co_return std::unexpected(AgentError::spawn(agent::IoError::os(run.error().error)));
  }
  // The output is parsed only after a successful exit, so partial output of a failed run is not
  // taken for a catalog.
  if (!run->status.success()) {
    co_return std::unexpected(AgentError::invalid_response("cannot read pinned bundled model catalog"));
  }
  auto bundled = base::json::read<json>(run->standard_output);
  if (!bundled) co_return std::unexpected(AgentError::invalid_response("invalid bundled model catalog"));
  const json* models = models_of(*bundled);
  if (models == nullptr) co_return std::unexpected(AgentError::invalid_response("missing bundled models"));
  const std::string& slug = launch.model->slug;
  const json* entry = find_by_slug(*models, slug);
  // The result has exactly one entry, whatever the number of bundled models. It is copied because
  // `entry` points into `bundled`, which ends with this coroutine.
  co_return json{{"models", json::array({entry != nullptr ? *entry : default_catalog_entry(slug)})}};
}

}  // namespace catalog

}  // namespace kestrova::codex
