#pragma once

// The JSON forms the model catalog exchanges with the front end and reads
// from its own files: the draft being saved or tested, the entries of the
// model list, the named option sets of a provider catalog, and the origin of
// a research candidate waiting for activation.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "kestrova/runtime/profiles/research_candidate.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_adapter.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_test.hpp"

namespace kestrova::runtime {

// A configuration being edited, with the key and header values the user
// typed; only read. The key and header values are wiped on destruction.
struct ModelDraft {
  core::ModelConfig config;
  std::optional<std::string> key;
  std::optional<std::string> test_id;
  std::optional<std::map<std::string, std::string>> headers;

  ModelDraft() = default;
  ~ModelDraft();
  ModelDraft(ModelDraft&&) noexcept = default;
  ModelDraft& operator=(ModelDraft&&) noexcept = default;
  ModelDraft(const ModelDraft&) = default;
  ModelDraft& operator=(const ModelDraft&) = default;
};

// One element of the model list: the configuration's fields, flat, then
// whether a credential is stored and the last test. Only written.
struct ModelListEntry {
  std::string id;
  std::string version;
  std::string name;
  std::string caption;
  std::string preset;
  core::ModelProtocol protocol = core::ModelProtocol::responses;
  std::string base_url;
  std::string model;
  bool auth = false;
  bool allow_http = false;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool image = false;
  bool fast = false;
  core::ModelAdapter adapter;
  bool has_key = false;
  std::optional<core::ModelTestResult> test;

  static ModelListEntry from(const core::ModelConfig& config, bool has_key,
                             std::optional<core::ModelTestResult> test);
  // The configuration of the entry, all fifteen fields.
  core::ModelConfig config() const;
};

// A provider catalog's option: the members of a ReasoningOption, and no
// other member.
struct OptionMapping {
  std::string id;
  std::string label;
  core::JsonMembers parameters;

  core::ReasoningOption to_option() const { return {id, label, parameters}; }
};

// ActivationOrigin: profiles/research_candidate.hpp.

}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::Describe<kestrova::runtime::ModelDraft> {
  using T = kestrova::runtime::ModelDraft;
  static constexpr std::string_view name = "ModelDraft";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("key", &T::key),
      field("test_id", &T::test_id),
      field("headers", &T::headers),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::ModelListEntry> {
  using T = kestrova::runtime::ModelListEntry;
  static constexpr std::string_view name = "ModelListEntry";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("version", &T::version),
      field("name", &T::name),
      field("caption", &T::caption),
      field("preset", &T::preset),
      field("protocol", &T::protocol),
      field("base_url", &T::base_url),
      field("model", &T::model),
      field("auth", &T::auth),
      field("allow_http", &T::allow_http),
      field("efforts", &T::efforts),
      field("default_effort", &T::default_effort),
      field("image", &T::image),
      field("fast", &T::fast),
      field("adapter", &T::adapter),
      field("has_key", &T::has_key),
      field("test", &T::test),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::OptionMapping> {
  using T = kestrova::runtime::OptionMapping;
  static constexpr std::string_view name = "OptionMapping";
  static constexpr bool all_positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("label", &T::label),
      field("parameters", &T::parameters),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::AgentOrigin> {
  using T = kestrova::runtime::AgentOrigin;
  static constexpr std::string_view name = "variant ActivationOrigin::Agent";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("run_id", &T::run_id),
      field("operation", &T::operation),
      field("review", &T::review),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::OfficialOrigin> {
  using T = kestrova::runtime::OfficialOrigin;
  static constexpr std::string_view name = "variant ActivationOrigin::Official";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("review", &T::review),
  };
};

// Externally tagged: {"Agent": {...}} or {"Official": {...}}.
template <>
struct kestrova::base::json::Codec<kestrova::runtime::ActivationOrigin> {
  using T = kestrova::runtime::ActivationOrigin;
  static void write(Writer& w, const T& value);
  static bool read(Reader& r, T& out);
};
