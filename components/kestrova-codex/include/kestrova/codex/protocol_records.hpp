#pragma once

// The engine's answers that the program works with, as typed records read
// from the JSON result of a request. Reading is strict about types and
// required fields and skips keys it does not know; a refusal names what was
// wrong, and callers replace it by an invalid-response text of their own.
// Paths are carried as the engine's UTF-8 strings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"

namespace kestrova::codex {

// The answer to "initialize". Also read from an array of at most four
// elements in field order.
struct EngineInfo {
  std::optional<std::string> user_agent;
  std::optional<std::string> codex_home;
  std::optional<std::string> platform_family;
  std::optional<std::string> platform_os;
};

// A started turn; `status` is kept as the engine wrote it.
struct EngineTurn {
  std::string id;
  std::string status;
};

// A sampled reply of "thread/sample".
struct EngineSample {
  std::string source_turn_id;
  std::string response_id;
  std::optional<std::string> text;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// How a skill presents itself. Each field is also read under its snake_case
// key; giving both spellings of one field is refused. Written with the
// camelCase keys only.
struct SkillInterface {
  std::optional<std::string> display_name;
  std::optional<std::string> short_description;
  std::optional<std::string> icon_small;
};

struct SkillMetadata {
  std::string name;
  std::string description;
  std::string path;
  std::string scope;  // kept as the engine wrote it
  bool enabled = false;
  std::optional<SkillInterface> interface;
};

// A skill file that the engine could not load.
struct SkillDiagnostic {
  std::string path;
  std::string message;
};

// The skills the engine found for one working directory.
struct SkillCatalog {
  std::string cwd;
  std::vector<SkillMetadata> skills;
  std::vector<SkillDiagnostic> errors;
};

// Reads a record from the JSON value of the member that holds it; the error
// is the reader's refusal.
template <class Record>
std::expected<Record, std::string> read_record(const nlohmann::json& value) {
  auto record = base::json::from_value<Record>(value);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

// The JSON text of a skill catalog, keys in field order, compact or in the
// indented form of stored files. Fails with "path contains invalid UTF-8
// characters" when a path is not valid UTF-8, and then produces nothing.
std::expected<std::string, std::string> write_skill_catalog(const SkillCatalog& catalog,
                                                            base::json::Layout layout = base::json::Layout::compact);

}  // namespace kestrova::codex

namespace kestrova::base::json {

template <>
struct Describe<codex::EngineInfo> {
  static constexpr std::string_view name = "EngineInfo";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("userAgent", &codex::EngineInfo::user_agent),
      field("codexHome", &codex::EngineInfo::codex_home),
      field("platformFamily", &codex::EngineInfo::platform_family),
      field("platformOs", &codex::EngineInfo::platform_os),
  };
};

template <>
struct Describe<codex::EngineTurn> {
  static constexpr std::string_view name = "EngineTurn";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &codex::EngineTurn::id),
      field("status", &codex::EngineTurn::status),
  };
};

template <>
struct Describe<codex::EngineSample> {
  static constexpr std::string_view name = "EngineSample";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("sourceTurnId", &codex::EngineSample::source_turn_id),
      field("responseId", &codex::EngineSample::response_id),
      field("text", &codex::EngineSample::text),
      field("inputTokens", &codex::EngineSample::input_tokens),
      field("cachedInputTokens", &codex::EngineSample::cached_input_tokens),
      field("outputTokens", &codex::EngineSample::output_tokens),
  };
};

// Two spellings per key: a hand-written codec.
template <>
struct Codec<codex::SkillInterface> {
  static void write(Writer& w, const codex::SkillInterface& value);
  static bool read(Reader& r, codex::SkillInterface& out);
};

template <>
struct Describe<codex::SkillMetadata> {
  static constexpr std::string_view name = "SkillMetadata";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("name", &codex::SkillMetadata::name),
      field("description", &codex::SkillMetadata::description),
      field("path", &codex::SkillMetadata::path),
      field("scope", &codex::SkillMetadata::scope),
      field("enabled", &codex::SkillMetadata::enabled),
      field("interface", &codex::SkillMetadata::interface),
  };
};

template <>
struct Describe<codex::SkillDiagnostic> {
  static constexpr std::string_view name = "SkillDiagnostic";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("path", &codex::SkillDiagnostic::path),
      field("message", &codex::SkillDiagnostic::message),
  };
};

template <>
struct Describe<codex::SkillCatalog> {
  static constexpr std::string_view name = "SkillCatalog";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("cwd", &codex::SkillCatalog::cwd),
      field("skills", &codex::SkillCatalog::skills),
      field("errors", &codex::SkillCatalog::errors),
  };
};

}  // namespace kestrova::base::json
