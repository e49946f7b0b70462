#pragma once

// Web search records and the profile's search mode.
//
// One record per web search tool call of a run, keyed by (run, call key):
// the first delivery of a call creates it pending with a fresh request id,
// later deliveries find it and get the same id, and the search answer is
// written into it once. The record is made only while its run is 'running',
// and the answer the engine later reports back as the tool's output is
// checked against it. The search mode is the single row of
// `search_settings`.
//
// JSON values compare as JSON data (base::json::equal): member order does
// not count, 1 and 1.0 differ, signed and unsigned 1 are equal. Only
// store_result and set_search_mode raise the change revision.

#include <kestrova/base/json.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// What the tool endpoint does with a web search: `disabled` refuses it,
// `cached` answers a repeated call from its record, `fresh` asks the search
// service for fresh results every time.
enum class SearchMode { disabled, cached, fresh };

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::SearchMode> {
  using E = kestrova::core::SearchMode;
  static constexpr std::string_view name = "SearchMode";
  static constexpr std::array spellings{spelling(E::disabled, "disabled"), spelling(E::cached, "cached"),
                                        spelling(E::fresh, "fresh")};
};

namespace kestrova::core::web_search {

inline constexpr std::string_view kRunStoppedMessage = "搜索所属对话已停止";
inline constexpr std::string_view kArgumentsChangedMessage = "同一搜索调用的参数已改变";
inline constexpr std::string_view kRecordClosedMessage = "搜索记录已完成或不存在";
inline constexpr std::string_view kMissingRequestIdMessage = "搜索结果缺少标识";
inline constexpr std::string_view kResultMismatchMessage = "搜索结果与本地记录不一致";

// The longest call key, in characters after trimming.
inline constexpr std::size_t kMaxCallKeyChars = 200;

// The stored text of a mode: "disabled", "cached" or "fresh".
std::string_view mode_text(SearchMode mode);

// The profile's search mode. A stored text that is not one of the three is
// StoreError::Json naming them.
StoreResult<SearchMode> search_mode(Store& store);

// Stores `mode` and raises the change revision, in one transaction.
StoreResult<void> set_search_mode(Store& store, SearchMode mode);

// A search as begun: the request id to send to the search service, and the
// stored answer once there is one.
struct BegunSearch {
  std::string request_id;
  std::optional<nlohmann::json> result;
};

// Begins (or finds) the record of the call `call_key` of `run_id`, in one
// transaction: the run must be 'running' ("搜索所属对话已停止"; no such run
// is the no-row Sqlite error), a first call stores `arguments` pending under
// a new request id, and a repeated call must bring equal arguments
// ("同一搜索调用的参数已改变", the record unchanged). The call key passes
// validate_text at 200 characters and is stored untrimmed. Raises no
// revision. The caller searches only when no result comes back, with the
// returned request id.
StoreResult<BegunSearch> begin_web_search(Store& store, std::string_view run_id,
                                          std::string_view call_key, const nlohmann::json& arguments);

// Writes the answer of the pending record `request_id` of `run_id` and
// raises the revision. A record that is complete, of another run or missing
// is refused with "搜索记录已完成或不存在" and nothing changes: an answer is
// written once.
StoreResult<void> store_result(Store& store, std::string_view run_id, std::string_view request_id,
                               const nlohmann::json& answer);

// Checks an answer that the engine reported back as the tool's output
// against the stored one, found by the answer's member `request_id`: no
// string there is "搜索结果缺少标识"; a different answer is
// "搜索结果与本地记录不一致"; a record that is missing, of another run or
// still pending is a Sqlite error.
StoreResult<void> load_result(Store& store, std::string_view run_id, const nlohmann::json& answer);

// A record as stored: its texts unparsed.
struct SearchRecord {
  std::string request_id;
  std::string arguments;
  std::optional<std::string> result;
};

// The record of (`run_id`, `call_key`), read on `connection` (inside the
// caller's transaction when one is open). No record is the no-row Sqlite
// error.
StoreResult<SearchRecord> load_result_by_call(Connection& connection, std::string_view run_id,
                                              std::string_view call_key);

}  // namespace kestrova::core::web_search
