/*
 * Reads, writes and checks the inputs of the goal and web search tools. The codecs turn JSON into
 * GoalInput and MaxResults, reporting problems through the Reader, while WebSearchInput::validate
 * applies the rules that span several fields or need calendar knowledge. Reading and validating
 * are separate steps, so a search input that was read successfully still has to be validated
 * before use.
 */
#include "kestrova/tool_protocol/tool_inputs.hpp"

#include <array>

#include "kestrova/base/text.hpp"

namespace kestrova::base::json {

using tool_protocol::GoalInput;
using tool_protocol::MaxResults;

namespace {

constexpr std::string_view kGoalInputName = "internally tagged enum GoalInput";
constexpr std::array<std::string_view, 2> kGoalActions{"get", "update"};

// The variant named `action`, read from the rest of the record (an object
// without "action", or the array of the fields after it).
bool read_goal_variant(Reader& r, std::string_view action, const nlohmann::json& rest, GoalInput& out) {
  if (action == "get") {
    // The variant is parsed from a separate JSON value, so its error has to be copied to `r` for
    // the outer read to fail with the same message.
    const auto get = from_value<GoalInput::Get>(rest);
    if (!get) return r.fail(get.error().message);
    out.action = *get;
    return true;
  }
  if (action == "update") {
    const auto update = from_value<GoalInput::Update>(rest);
    if (!update) return r.fail(update.error().message);
    out.action = *update;
    return true;
  }
  return r.fail(detail::unknown_variant(action, kGoalActions));
}

}  // namespace

// Writes the tagged form: the action name comes first and the variant's fields follow in the same
// object, not nested below it. A get is just {"action":"get"}.
void Codec<GoalInput>::write(Writer& w, const GoalInput& value) {
  w.begin_object();
  w.key("action");
  if (const auto* update = std::get_if<GoalInput::Update>(&value.action)) {
    w.write_string("update");
    w.key("goal_id");
    w.write_string(update->goal_id);
    w.key("revision");
    w.write_int(update->revision);
    w.key("status");
    w.write_string(update->status);
    w.key("reason");
    w.write_string(update->reason);
  } else {
    w.write_string("get");
  }
  w.end_object();
}

bool Codec<GoalInput>::read(Reader& r, GoalInput& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind != Kind::object && kind != Kind::array) return r.fail_type(kGoalInputName);
  // The whole value is buffered first because "action" may stand anywhere in an object, and the
  // variant is unknown until it is found.
  nlohmann::json value;
  if (!r.read_value(value)) return false;
  if (value.is_array()) {
    if (value.empty()) return r.fail(detail::invalid_length(0, "GoalInput", 1));
    if (!value.front().is_string()) return r.fail("invalid type: expected a string for `action`");
    const std::string action = value.front().get<std::string>();
    // The action was copied out before this, as erase destroys the element. For
    // ["update","g1",3,"complete","done"] the variant then sees ["g1",3,"complete","done"].
    value.erase(value.begin());
    return read_goal_variant(r, action, value, out);
  }
  const auto action = value.find("action");
  if (action == value.end()) return r.fail(detail::missing_field("action"));
  if (!action->is_string()) return r.fail("invalid type: expected a string for `action`");
  const std::string name = action->get<std::string>();
  // Removes the tag so that the variant sees only its own fields; `name` is a copy for the same
  // reason as above.
  value.erase("action");
  return read_goal_variant(r, name, value, out);
}

bool Codec<MaxResults>::read(Reader& r, MaxResults& out) {
  constexpr std::string_view expected = "u32";
  Number n;
  if (!expect(r, Kind::number, expected) || !r.read_number(n)) return false;
  // Negative and fractional numbers fail here, as does anything above 4294967295.
  if (n.type != Number::Type::unsigned_integer || n.unsigned_value > 0xFFFF'FFFFu) {
    return r.fail_number(n, expected);
  }
  if (n.unsigned_value == 0) return r.fail(std::string(tool_protocol::kMaxResultsAtLeastOne));
  // The cap is applied before narrowing. Casting first would turn 300 into 44 in eight bits and
  // hide that the limit was passed.
  out.count = n.unsigned_value > MaxResults::kCap ? MaxResults::kCap : static_cast<std::uint8_t>(n.unsigned_value);
  return true;
}

}  // namespace kestrova::base::json

namespace kestrova::tool_protocol {

namespace {

constexpr std::size_t kMaxQueryChars = 500;

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; is_search_date checks this before calling.
int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// The decimal value of `digits`, or -1 when one of them is not 0-9.
int decimal(std::string_view digits) {
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool is_search_date(std::string_view text) {
  // The length is checked first, which makes the indexing and the substr calls below valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const int year = decimal(text.substr(0, 4));
  const int month = decimal(text.substr(5, 2));
  const int day = decimal(text.substr(8, 2));
  // The -1 that `decimal` gives for a non-digit fails these lower bounds too. Of the dates that
  // pass, 2024-02-29 is accepted below and 2025-02-29 refused.
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  return day <= days_in_month(year, month);
}

std::optional<std::string_view> WebSearchInput::validate() const {
  if (base::is_blank(query) || base::count_scalars(query) > kMaxQueryChars || base::contains_nul(query)) {
    return kSearchQueryMessage;
  }
  if (max_results.count < 1 || max_results.count > MaxResults::kCap) return kSearchQueryMessage;
  for (const auto* date : {&start_date, &end_date}) {
    // `*date` tests whether the optional is set; `**date` is its text.
    if (*date && !is_search_date(**date)) return kSearchDateMessage;
  }
  if (!start_date && !end_date) return std::nullopt;
  if (time_range != SearchTimeRange::any) return kSearchRangeMessage;
  // Comparing the strings gives calendar order because both have passed the fixed YYYY-MM-DD
  // check. Equal dates are allowed and mean a single day.
  if (start_date && end_date && *start_date > *end_date) return kSearchOrderMessage;
  return std::nullopt;
}

nlohmann::json to_json(const WebSearchInput& input) { return base::json::to_value(input); }

}  // namespace kestrova::tool_protocol
