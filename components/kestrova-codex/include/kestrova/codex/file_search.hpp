#pragma once

// Fuzzy file search sessions of the engine: a session over a set of roots is
// started, its query updated as the user types, and stopped; the engine
// reports the matching files in "fuzzyFileSearch/sessionUpdated"
// notifications on the event stream. Nothing is kept here between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/codex/engine.hpp"

namespace kestrova::codex {

// One match. Read from an object by its snake_case keys, or from an array of
// the six values in field order.
struct SearchMatch {
  std::string path;
  std::string root;
  std::string file_name;
  std::string match_type;  // as the engine wrote it
  std::uint32_t score = 0;
  std::optional<std::vector<std::uint32_t>> indices;  // absent or null: none
};

struct FileSearchSessionUpdate {
  std::string query;
  std::vector<SearchMatch> files;
};

namespace file_search {

inline constexpr std::string_view kSessionUpdated = "fuzzyFileSearch/sessionUpdated";

// Sends the session request of `operation` ("start", "update" or "stop",
// exactly) with the caller's params and answers its result. Any other name
// fails with InvalidResponse "unsupported file search operation", nothing sent.
boost::asio::awaitable<EngineResult<nlohmann::json>> session_request(CodexEngine& engine, std::string operation,
                                                                     nlohmann::json params);

// The update a notification carries for `session_id`; nothing when it is
// another notification, another session's, or has an unreadable match.
std::optional<FileSearchSessionUpdate> parse_session_update(std::string_view session_id, std::string_view method,
                                                            nlohmann::json params);

}  // namespace file_search

}  // namespace kestrova::codex

namespace kestrova::base::json {

template <>
struct Describe<codex::SearchMatch> {
  static constexpr std::string_view name = "SearchMatch";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("path", &codex::SearchMatch::path),
      field("root", &codex::SearchMatch::root),
      field("file_name", &codex::SearchMatch::file_name),
      field("match_type", &codex::SearchMatch::match_type),
      field("score", &codex::SearchMatch::score),
      field("indices", &codex::SearchMatch::indices),
  };
};

}  // namespace kestrova::base::json
