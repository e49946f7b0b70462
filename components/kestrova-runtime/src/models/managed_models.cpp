/*
 * Turns a JSON catalog of managed models into model configs and saves them in the profile's store.
 * apply_catalog is the entry point for the built-in catalog: builtin_models adapts its keys,
 * parse_catalog checks the whole document, convert_model builds each config, and refresh writes
 * them if they differ from what is stored. Any bad entry fails the whole catalog before anything
 * is saved.
 */
#include "kestrova/runtime/models/managed_models.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::managed_models {

const std::string_view kBuiltinCatalog =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"models\": [\n"
    "    {\n"
    "      \"id\": \"kestrova-default\",\n"
    "      \"name\": \"DeepSeek v4.1 Flash\",\n"
    "      \"caption\": \"DeepSeek v4.1 Flash\",\n"
    "      \"upstream_model\": \"deepseek-flash\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

namespace {

// Nesting limit handed to the JSON reader in parse_catalog.
constexpr std::size_t kManagedMaxDepth = 128;

std::unexpected<std::string> managed_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Not blank, at most `max_chars` scalars, no control character.
bool managed_text_ok(std::string_view text, std::size_t max_chars) {
  return !base::is_blank(text) && base::count_scalars(text) <= max_chars &&
         !model_metadata::has_control_character(text);
}

// Allows 1 to 64 lowercase letters, digits, '_' and '-', with a letter or digit first:
// "kestrova-default" passes, "-default" and "Default" don't.
bool managed_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  if (!std::ranges::all_of(id, allowed)) return false;
  return id.front() != '_' && id.front() != '-';
}

}  // namespace

// Stands in only when an entry has no metadata at all. An entry with even one member keeps just
// its own, as nothing is merged.
core::JsonMembers default_hosted_metadata() {
  return core::JsonMembers{{"apply_patch_tool_type", "freeform"},
                           {"context_window", std::uint64_t{1048576}},
                           {"max_output_tokens", std::uint64_t{8192}}};
}

// `seen` holds the ids met so far in one catalog, so the caller must pass the same set for every
// entry; a second entry with the same id fails.
std::expected<core::ModelConfig, std::string> convert_model(const ManagedModel& model, std::set<std::string>& seen) {
  if (!seen.insert(model.id).second) return managed_fail(kBadContent);
  if (!managed_id_ok(model.id) || !managed_text_ok(model.name, 80) || !managed_text_ok(model.caption, 160)) {
    return managed_fail(kBadContent);
  }
  core::ModelConfig config;
  config.id = std::string(kIdPrefix) + model.id;
  // The version is a hash of the entry's JSON form, so the same entry gives the same version each
  // time. refresh replaces it with a new UUID when it saves.
  config.version = base::sha256_hex(base::json::to_string(model));
  config.name = model.name;
  // A request_model, when present, takes the place of the caption here, though the caption itself
  // must still have passed the check above.
  config.caption = model.request_model.value_or(model.caption);
  config.preset = kPreset;
  config.protocol = model.protocol;
  config.model = model.id;
  for (const auto& option : model.options) config.efforts.push_back(option.id);
  config.default_effort = model.default_effort;
  config.image = model.image;
  config.fast = model.fast;
  config.adapter.catalog = kCatalog;
  config.adapter.options = model.options;
  config.adapter.parameters = model.parameters;
  config.adapter.metadata = model.metadata.empty() ? default_hosted_metadata() : model.metadata;
  // The validators take the finished config, so they run after options, parameters and metadata
  // are filled in.
  if (auto checked = model_metadata::validate_metadata(config); !checked) return std::unexpected(checked.error());
  if (auto checked = model_parameters::validate_options(config); !checked) return std::unexpected(checked.error());
  // The default effort is optional, but if given it must be the id of one of the options.
  if (config.default_effort && std::ranges::find(config.efforts, *config.default_effort) == config.efforts.end()) {
    return managed_fail(kBadEffort);
  }
  return config;
}

std::expected<std::vector<core::ModelConfig>, std::string> parse_catalog(std::string_view text) {
  base::json::Reader reader(text, kManagedMaxDepth);
  Directory directory;
  // finish must succeed as well, so text left over after the JSON document makes the catalog
  // invalid.
  if (!base::json::Codec<Directory>::read(reader, directory) || !reader.finish()) return managed_fail(kBadFormat);
  // Accepts 1 to 16 models; an empty list is an error, not an empty result.
  if (directory.schema_version != 1 || directory.models.empty() || directory.models.size() > 16) {
    return managed_fail(kBadVersionOrCount);
  }
  std::set<std::string> seen;
  std::vector<core::ModelConfig> configs;
  for (const auto& model : directory.models) {
    auto config = convert_model(model, seen);
    if (!config) return std::unexpected(config.error());
    configs.push_back(std::move(*config));
  }
  return configs;
}

std::expected<std::vector<core::ModelConfig>, std::string> builtin_models() {
  auto read = base::json::read<nlohmann::json>(kBuiltinCatalog);
  if (!read || !read->is_object() || !read->contains("models") || !(*read)["models"].is_array()) {
    return managed_fail(kBadFormat);
  }
  nlohmann::json document = std::move(*read);
  for (auto& model : document["models"]) {
    // Entries that don't fit are left as they are for parse_catalog to judge. In the others the
    // value moves from upstream_model to request_model, and the old key is removed.
    if (!model.is_object() || !model.contains("upstream_model")) continue;
    model["request_model"] = std::move(model["upstream_model"]);
    model.erase("upstream_model");
  }
  return parse_catalog(base::json::to_string(document));
}

// Returns true when it saved new versions and false when the store already matched.
std::expected<bool, std::string> refresh(core::Store& store, const std::vector<core::ModelConfig>& configs) {
  // 1-2.
  auto heads = core::model_catalog::list_model_heads(store);
  if (!heads) return std::unexpected(heads.error().display());
  std::vector<const core::ModelConfig*> kept;
  for (const auto& head : *heads) {
    if (head.config.adapter.catalog == kCatalog) kept.push_back(&head.config);
  }
  // 3. Equal in every field but the version, which is compared as the kept one's.
  auto unchanged = [&kept](const core::ModelConfig& config) {
    return std::ranges::any_of(kept, [&config](const core::ModelConfig* stored) {
      // The stored version never equals the hash in `config`, because saving replaced it, so a
      // copy borrows the stored version and the comparison comes down to the other fields.
      core::ModelConfig candidate = config;
      candidate.version = stored->version;
      return candidate == *stored;
    });
  };
  // The count is compared too. With two kept models and one config, all_of alone could hold
  // although the store has one model more.
  if (kept.size() == configs.size() && std::ranges::all_of(configs, unchanged)) return false;

  // 4. Every entry anew under a fresh version, replacing the kept one of its id.
  std::vector<core::model_catalog::ModelEntry> entries;
  for (const auto& config : configs) {
    core::ModelConfig fresh = config;
    fresh.version = base::new_uuid_v4();
    // Stays empty for an id that isn't stored yet; otherwise it names the version that the new one
    // replaces.
    std::optional<std::string> replaces;
    for (const core::ModelConfig* stored : kept) {
      if (stored->id == config.id) replaces = stored->version;
    }
    entries.push_back({std::move(fresh), std::move(replaces)});
  }
  // 5-6.
  auto saved = core::model_catalog::save_model_version_entry(store, entries, std::nullopt);
  if (!saved) return std::unexpected(saved.error().display());
  return true;
}

std::expected<void, std::string> apply_catalog(ProfileRuntime& runtime) {
  return runtime.with_store([](core::Store& store) -> std::expected<void, std::string> {
    auto heads = core::model_catalog::list_model_heads(store);
    if (!heads) return std::unexpected(heads.error().display());
    // One stored head with this preset is enough to leave the store alone, so the built-in catalog
    // fills a profile that has none and doesn't update one that does.
    if (std::ranges::any_of(*heads, [](const auto& head) { return head.config.preset == kPreset; })) return {};
    auto models = builtin_models();
    if (!models) return std::unexpected(models.error());
    auto refreshed = refresh(store, *models);
    if (!refreshed) return std::unexpected(refreshed.error());
    return {};
  });
}

}  // namespace kestrova::runtime::managed_models
