/*
 * Turns queued research activations into JSON and reads them back. Writing keeps the order in
 * which the fields are set. Reading goes through small helpers that answer a missing key or a
 * wrong type with null or an empty optional, and queued_from_json turns any of these into one
 * common error, so a partly valid entry is not returned.
 */
#include "kestrova/runtime/profiles/research_candidate.hpp"

#include <utility>

namespace kestrova::runtime {

namespace {

constexpr std::string_view kInvalidEntry = "启用队列记录无效";

// Writes the variant as an object whose single key names the alternative, for example {"Official":
// {"review": "x"}}. origin_from reads the same form, so both must change together.
nlohmann::ordered_json origin_json(const ActivationOrigin& origin) {
  if (const auto* agent = std::get_if<AgentOrigin>(&origin)) {
    // A missing review is written as null and not left out, because origin_from rejects an agent
    // without this key.
    nlohmann::ordered_json review = nullptr;
    if (agent->review) review = *agent->review;
    nlohmann::ordered_json body;
    body["run_id"] = agent->run_id;
    body["operation"] = agent->operation;
    body["review"] = std::move(review);
    return {{"Agent", std::move(body)}};
  }
  nlohmann::ordered_json body;
  body["review"] = std::get<OfficialOrigin>(origin).review;
  return {{"Official", std::move(body)}};
}

// The pointer refers into the given object and is valid only as long as that lives unchanged. A
// value that is no object gives null, so callers can look up nested keys without a test of their
// own.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<core::project_files::FileMap> file_map(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (!value || !value->is_object()) return std::nullopt;
  core::project_files::FileMap map;
  for (const auto& [path, digest] : value->items()) {
    // One digest that is not a string rejects the whole map. An empty object is valid and gives an
    // empty map.
    if (!digest.is_string()) return std::nullopt;
    map[path] = digest.get<std::string>();
  }
  return map;
}

std::optional<ActivationOrigin> origin_from(const nlohmann::json& value) {
  // Exactly one key: an object with both "Agent" and "Official" would be ambiguous and is
  // rejected.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  if (const auto* agent = member(value, "Agent")) {
    auto run_id = text(*agent, "run_id");
    auto operation = text(*agent, "operation");
    const auto* review = member(*agent, "review");
    if (!run_id || !operation || !review || !(review->is_null() || review->is_string())) return std::nullopt;
    AgentOrigin origin{*run_id, *operation, std::nullopt};
    if (review->is_string()) origin.review = review->get<std::string>();
    return origin;
  }
  if (const auto* official = member(value, "Official")) {
    auto review = text(*official, "review");
    if (!review) return std::nullopt;
    return OfficialOrigin{*review};
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const ResearchCandidate& candidate) {
  nlohmann::ordered_json out;
  out["path"] = candidate.path.string();
  out["commit"] = candidate.commit;
  out["baseline"] = candidate.baseline;
  out["expected"] = candidate.expected;
  out["files"] = candidate.files;
  out["next"] = candidate.next;
  out["log"] = candidate.log.string();
  out["origin"] = origin_json(candidate.origin);
  return out;
}

// The entry's own path is not written, and queued_from_json leaves it empty.
nlohmann::ordered_json to_json(const QueuedResearchActivation& entry) {
  nlohmann::ordered_json out;
  out["candidate"] = to_json(entry.candidate);
  out["created_ms"] = entry.created_ms;
  out["state"] = entry.state;
  out["error"] = entry.error ? nlohmann::ordered_json(*entry.error) : nlohmann::ordered_json(nullptr);
  return out;
}

core::TextResult<QueuedResearchActivation> queued_from_json(const nlohmann::json& value) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidEntry)); };
  const auto* candidate = member(value, "candidate");
  const auto* created = member(value, "created_ms");
  auto state = text(value, "state");
  // Accepts 1700 but not -1, 1.5 or "1700". The state only has to be a string; its value is not
  // checked here.
  if (!candidate || !created || !created->is_number_unsigned() || !state) return invalid();
  auto path = text(*candidate, "path");
  auto commit = text(*candidate, "commit");
  auto baseline = text(*candidate, "baseline");
  auto expected = file_map(*candidate, "expected");
  auto files = file_map(*candidate, "files");
  // Only its presence is checked, not its type.
  const auto* next = member(*candidate, "next");
  auto log = text(*candidate, "log");
  const auto* origin_value = member(*candidate, "origin");
  if (!path || !commit || !baseline || !expected || !files || !next || !log || !origin_value) return invalid();
  auto origin = origin_from(*origin_value);
  if (!origin) return invalid();
  QueuedResearchActivation entry{
      .candidate = {*path, *commit, *baseline, std::move(*expected), std::move(*files), *next, *log,
                    std::move(*origin)},
      .created_ms = created->get<std::uint64_t>(),
      .state = *state,
      .error = std::nullopt,
      .path = {},
  };
  // Unlike the other fields, the error may be missing; null means the same. Any other type makes
  // the entry invalid.
  if (const auto* error = member(value, "error"); error && !error->is_null()) {
    if (!error->is_string()) return invalid();
    entry.error = error->get<std::string>();
  }
  return entry;
}

}  // namespace kestrova::runtime
