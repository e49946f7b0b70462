#pragma once

// The check of a finished MCP tool call before the turn stores it as
// completed: what the engine says a tool returned is held against what the
// desktop itself served or keeps (the presentation request of
// "open_content", the goal answer, the stored web search answer, and the data
// snapshot an artifact receipt names). The check writes nothing of its own;
// the one store change it can cause is an artifact that proves lost being
// marked 'unavailable' by the store's verification. It publishes no revision.
//
// Also the strict readers of the data snapshot records that tool results
// carry: every field required, no other member, either an object (members in
// any order) or an array of the field values in declaration order.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/share_snapshot.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::tool_results {

// The server name under which the engine knows the tool host.
inline constexpr std::string_view kOwnServer = "kestrova";

inline constexpr std::string_view kPresentationInvalid = "展示工具返回格式无效";
inline constexpr std::string_view kGoalInvalid = "目标工具返回格式无效";
inline constexpr std::string_view kReceiptInvalid = "数据快照引用格式无效";
inline constexpr std::string_view kSnapshotShapeMismatch = "工具数据与快照格式不一致";
inline constexpr std::string_view kSnapshotMismatch = "工具结果与已保存的输入快照不一致";
inline constexpr std::string_view kSnapshotMissing = "工具结果缺少已登记的数据快照";

// Whether the engine item `item` (an "mcpToolCall" the engine reported as
// completed and not an error) may be stored as a completed tool call of run
// `run_id`. Reads only the item's `server`, `tool` and
// `result.structuredContent`. The error is the user's text, a store failure's
// display text among them. Synchronous and blocking: call it on a worker
// thread or where a short SQLite call may block. Takes the runtime's store
// mutex for the web search lookup, and across the whole data snapshot check
// so that verification, listing and comparison see one state.
TextResult<> check_tool_result(ProfileRuntime& runtime, std::string_view run_id, const nlohmann::json& item);

// The strict readers. The error text is the reader's own message, meant for
// logs; callers show their own text.
std::expected<core::ShareSnapshot, std::string> read_share_snapshot(const nlohmann::json& value);
std::expected<core::ShareObservation, std::string> read_share_observation(const nlohmann::json& value);
std::expected<core::ArtifactReceipt, std::string> read_artifact_receipt(const nlohmann::json& value);

// Field by field, texts byte for byte, rows in order.
bool snapshots_equal(const core::ShareSnapshot& a, const core::ShareSnapshot& b);

}  // namespace kestrova::runtime::tool_results
