#pragma once

// The typed arguments of the tools whose calls reach the desktop as records:
// "open_content", "get_goal"/"update_goal" and "web_search". The tool host
// reads them from a tool call's arguments and the desktop reads them back from
// the request records of the local tool wire, with the same readers.
//
// Every reader refuses a key its record does not name, and also accepts the
// record as a JSON array of its field values in field order (for GoalInput:
// the action first, then the variant's fields). Refusals carry the JSON
// reader's standard messages; callers show their own text in their place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"

namespace kestrova::tool_protocol {

// The argument of "open_content": a local file path (relative to the
// conversation's working directory, or absolute) or a kestrova://artifact/
// URI. The reader places no bound on it.
struct OpenContentInput {
  std::string target;

  bool operator==(const OpenContentInput&) const = default;
};

// The argument of the two goal tools, tagged by its key "action".
struct GoalInput {
  struct Get {
    bool operator==(const Get&) const = default;
  };
  struct Update {
    std::string goal_id;
    std::int64_t revision = 0;  // negative values pass the reader
    std::string status;         // any text; the goal plane judges it
    std::string reason;         // any text, the empty one included

    bool operator==(const Update&) const = default;
  };

  std::variant<Get, Update> action;

  bool operator==(const GoalInput&) const = default;
};

// The relative publication-date window of a web search.
enum class SearchTimeRange { any, day, week, month, year };

// How many sources a web search returns: 1 to 5. The reader refuses 0 with
// kMaxResultsAtLeastOne, caps larger counts (below 2^32) at 5 and refuses
// negative numbers, floats and 2^32 or more.
struct MaxResults {
  static constexpr std::uint8_t kDefault = 5;
  static constexpr std::uint8_t kCap = 5;

  std::uint8_t count = kDefault;

  bool operator==(const MaxResults&) const = default;
};

inline constexpr std::string_view kMaxResultsAtLeastOne = "max_results must be at least 1";

// The argument of "web_search". Absent or null optional keys read as their
// defaults: max_results 5, fresh false, time_range "any", no dates.
struct WebSearchInput {
  std::string query;
  MaxResults max_results;
  bool fresh = false;
  SearchTimeRange time_range = SearchTimeRange::any;
  std::optional<std::string> start_date;  // unchecked text until validate()
  std::optional<std::string> end_date;

  bool operator==(const WebSearchInput&) const = default;

  // Whether the input may be searched: nothing, or the first of the four
  // messages below that applies, in their order.
  std::optional<std::string_view> validate() const;
};

inline constexpr std::string_view kSearchQueryMessage =
    "query 应为 1–500 个字符且不含空字符；max_results 应为 1–5，省略时返回最多 5 条。";
inline constexpr std::string_view kSearchDateMessage = "日期应为有效的 YYYY-MM-DD。";
inline constexpr std::string_view kSearchRangeMessage = "起止日期与相对时间范围不能同时使用。";
inline constexpr std::string_view kSearchOrderMessage = "start_date 不能晚于 end_date。";

// The input as a free JSON object with all six keys (so in ascending key
// order when written): the form the web-search plane records and compares.
nlohmann::json to_json(const WebSearchInput& input);

// Whether `text` is a date in the form YYYY-MM-DD naming a real day of the
// Gregorian calendar: exactly ten bytes, four-digit year, two-digit month
// and day.
bool is_search_date(std::string_view text);

}  // namespace kestrova::tool_protocol

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::OpenContentInput> {
  using T = kestrova::tool_protocol::OpenContentInput;
  static constexpr std::string_view name = "OpenContentInput";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("target", &T::target)};
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::GoalInput::Update> {
  using T = kestrova::tool_protocol::GoalInput::Update;
  static constexpr std::string_view name = "Update";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("goal_id", &T::goal_id),
      field("revision", &T::revision),
      field("status", &T::status),
      field("reason", &T::reason),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::GoalInput::Get> {
  static constexpr std::string_view name = "Get";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{};
};

// {"action":"get"} or {"action":"update", then the four fields}; read from
// such an object in any key order, or from ["get"] / ["update", goal_id,
// revision, status, reason].
template <>
struct kestrova::base::json::Codec<kestrova::tool_protocol::GoalInput> {
  static void write(Writer& w, const kestrova::tool_protocol::GoalInput& value);
  static bool read(Reader& r, kestrova::tool_protocol::GoalInput& out);
};

template <>
struct kestrova::base::json::EnumDescribe<kestrova::tool_protocol::SearchTimeRange> {
  using E = kestrova::tool_protocol::SearchTimeRange;
  static constexpr std::string_view name = "SearchTimeRange";
  static constexpr std::array spellings{spelling(E::any, "any"), spelling(E::day, "day"),
                                        spelling(E::week, "week"), spelling(E::month, "month"),
                                        spelling(E::year, "year")};
};

template <>
struct kestrova::base::json::Codec<kestrova::tool_protocol::MaxResults> {
  static void write(Writer& w, const kestrova::tool_protocol::MaxResults& value) { w.write_uint(value.count); }
  static bool read(Reader& r, kestrova::tool_protocol::MaxResults& out);
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::WebSearchInput> {
  using T = kestrova::tool_protocol::WebSearchInput;
  static constexpr std::string_view name = "WebSearchInput";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("query", &T::query),
      field("max_results", &T::max_results, null_as_default),
      field("fresh", &T::fresh, null_as_default),
      field("time_range", &T::time_range, null_as_default),
      field("start_date", &T::start_date),
      field("end_date", &T::end_date),
  };
};
