/*
 * Maps a rating to its list of reason spellings; a rating other than the two exact words gives an
 * empty span.
 */
#include "kestrova/core/records/reply_feedback.hpp"

#include <array>

namespace kestrova::core {
namespace {

// The returned spans point into these arrays, which have static storage, so callers may keep them.
constexpr std::array<std::string_view, 6> kPositiveReasons{
    "solved", "followed_instructions", "clear", "grounded", "understood_context", "other"};
constexpr std::array<std::string_view, 7> kNegativeReasons{
    "incorrect", "ignored_instructions", "unclear", "ungrounded", "lost_context", "off_topic", "other"};

}  // namespace

std::span<const std::string_view> reply_feedback_reasons(std::string_view rating) {
  if (rating == "positive") return kPositiveReasons;
  if (rating == "negative") return kNegativeReasons;
  return {};
}

}  // namespace kestrova::core
