/*
 * Reads a follow-up request from a JSON value and tells which follow-up statuses still count as
 * open.
 */
#include "kestrova/core/records/followup.hpp"

#include <array>

namespace kestrova::core {

std::expected<FollowupRequest, base::json::Error> read_followup_request_argument(const nlohmann::json& value) {
  // Anything but an object is refused before decoding; the Reader is built on the value's text
  // only to produce the type error.
  if (!value.is_object()) {
    const std::string text = base::json::to_string(value);
    base::json::Reader reader(text);
    reader.fail_type("struct FollowupRequest");
    return std::unexpected(reader.error());
  }
  return base::json::from_value<FollowupRequest>(value);
}

bool is_unfinished_followup_status(std::string_view status) {
  static constexpr std::array<std::string_view, 4> kUnfinished{"pending", "paused", "sending", "uncertain"};
  for (std::string_view word : kUnfinished) {
    if (status == word) return true;
  }
  // Unknown, empty or differently cased words count as finished.
  return false;
}

}  // namespace kestrova::core
