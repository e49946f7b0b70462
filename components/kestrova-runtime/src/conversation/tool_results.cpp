/*
 * Decides whether the result of one tool call is accepted, answering with success or an error
 * text. The item's server and tool name choose the check: the own server's tools are passed
 * unchecked, tested for a small shape, looked up in the store, or held against a stored artifact.
 * A foreign tool is checked only when its content carries an artifact. The read functions turn
 * JSON into core types and serve the snapshot check, which does its store work within one
 * with_store call.
 */
#include "kestrova/runtime/conversation/tool_results.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/artifacts.hpp"
#include "kestrova/core/web_search.hpp"

namespace kestrova::runtime::tool_results {

namespace {

using nlohmann::json;

// The tools of the own server whose results are taken as they are.
constexpr std::array<std::string_view, 4> kToolResultsUnchecked = {"data_catalog", "prepare_research",
                                                             "activate_research", "request_user_input_async"};

// `value`'s member `key`, or nothing when `value` is not an object or lacks it.
const json* tool_results_member(const json& value, std::string_view key) {
  // The pointer refers into `value`, so `value` must outlive it. A member that is present but null
  // still gives a pointer, which differs from a missing one.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

template <class T>
std::expected<T, std::string> tool_results_read(const json& value) {
  auto read = base::json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Accepts only a status of "queued" together with a request_id that parses as a UUID. The string
// tests come first because get_ref throws on a value of another type.
TextResult<> tool_results_presentation(const json& content) {
  const json* status = tool_results_member(content, "status");
  const json* request_id = tool_results_member(content, "request_id");
  const bool queued = status && status->is_string() && status->get_ref<const std::string&>() == "queued";
  if (queued && request_id && request_id->is_string() &&
      base::parse_uuid(request_id->get_ref<const std::string&>())) {
    return {};
  }
  return std::unexpected(std::string(kPresentationInvalid));
}

// Holds the content against the snapshot that its receipt names. `own` tells
// whether the tool host served it: only then is the tool's own `schema`
// required; a foreign tool is given the stored one.
TextResult<> tool_results_snapshot(ProfileRuntime& runtime, std::string_view run_id, const json& content,
                                   bool own) {
  // at() would throw on a missing key; check_tool_result calls this only after it has found
  // "artifact".
  auto receipt = read_artifact_receipt(content.at("artifact"));
  if (!receipt) return std::unexpected(std::string(kReceiptInvalid));

  return runtime.with_store([&](core::Store& store) -> TextResult<> {
    auto stored = core::verify_artifacts(store, run_id, receipt->id);
    if (!stored) return std::unexpected(stored.error().display());
    auto rows = core::run_artifacts(store, run_id);
    if (!rows) return std::unexpected(rows.error().display());
    bool registered = false;
    for (const core::ArtifactRow& row : *rows) {
      // The whole receipt has to match a row of this run, not just its id.
      if (core::artifact_receipt(row) == *receipt) {
        registered = true;
        break;
      }
    }

    // The two members erased here are no part of the comparison. The edits go to a copy, since the
    // content belongs to the caller.
    json copy = content;
    copy.erase("artifact");
    copy.erase("credential_environment_present");
    // With the stored schema filled in, a foreign result can still fail on its other members, but
    // not on the schema.
    if (!own) copy["schema"] = stored->schema;
    auto snapshot = read_share_snapshot(copy);
    if (!snapshot) return std::unexpected(std::string(kSnapshotShapeMismatch));
    if (!registered || !snapshots_equal(*snapshot, *stored)) return std::unexpected(std::string(kSnapshotMismatch));
    return {};
  });
}

}  // namespace

TextResult<> check_tool_result(ProfileRuntime& runtime, std::string_view run_id, const json& item) {
  const json* server = tool_results_member(item, "server");
  const bool own = server && server->is_string() && server->get_ref<const std::string&>() == kOwnServer;
  const json* tool_member = tool_results_member(item, "tool");
  const std::string_view tool =
      tool_member && tool_member->is_string() ? std::string_view(tool_member->get_ref<const std::string&>()) : "";
  // Stands in for missing structured content, so that the member lookups below find nothing
  // instead of needing a null test each.
  static const json kNull;
  const json* result = tool_results_member(item, "result");
  const json* structured = result ? tool_results_member(*result, "structuredContent") : nullptr;
  const json& content = structured ? *structured : kNull;

  if (own) {
    for (std::string_view unchecked : kToolResultsUnchecked) {
      if (tool == unchecked) return {};
    }
    if (tool == "open_content") return tool_results_presentation(content);
    if (tool == "get_goal" || tool == "update_goal") {
      // Presence alone counts: a "goal" of null passes, a missing one fails.
      if (tool_results_member(content, "goal")) return {};
      return std::unexpected(std::string(kGoalInvalid));
    }
    if (tool == "web_search") {
      auto loaded = runtime.with_store([&](core::Store& store) { return core::web_search::load_result(store, run_id, content); });
      if (!loaded) return std::unexpected(loaded.error().display());
      return {};
    }
  }
  if (tool_results_member(content, "artifact")) return tool_results_snapshot(runtime, run_id, content, own);
  // An own tool that no rule above has settled must deliver an artifact; a foreign one may go
  // without.
  if (own) return std::unexpected(std::string(kSnapshotMissing));
  return {};
}

std::expected<core::ShareSnapshot, std::string> read_share_snapshot(const json& value) {
  return tool_results_read<core::ShareSnapshot>(value);
}

std::expected<core::ShareObservation, std::string> read_share_observation(const json& value) {
  return tool_results_read<core::ShareObservation>(value);
}

std::expected<core::ArtifactReceipt, std::string> read_artifact_receipt(const json& value) {
  return tool_results_read<core::ArtifactReceipt>(value);
}

bool snapshots_equal(const core::ShareSnapshot& a, const core::ShareSnapshot& b) { return a == b; }

}  // namespace kestrova::runtime::tool_results
