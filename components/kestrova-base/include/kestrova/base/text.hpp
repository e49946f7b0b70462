#pragma once

// Text utilities over UTF-8 std::string / std::string_view.
//
// Lengths "in characters" are counts of Unicode scalar values. "White space"
// is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// Functions returning std::string_view return a view into their argument;
// it stays valid as long as the argument's storage does.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base {

// One scalar value decoded from the front of a UTF-8 text.
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;  // bytes taken, 1..4
};

// Decodes the scalar at the start of `text`. Answers nullopt when `text` is
// empty or does not start with a well-formed sequence (overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are ill-formed).
std::optional<DecodedScalar> decode_scalar(std::string_view text);

// Appends the UTF-8 form of `scalar` to `out`. `scalar` must be a scalar
// value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view text);

// `bytes` as text: every byte that does not start a well-formed sequence
// becomes U+FFFD, the rest is kept.
std::string lossy_utf8(std::string_view bytes);

// Number of scalar values in `text`. On ill-formed input every byte that does
// not start a well-formed sequence counts as one character.
std::size_t count_scalars(std::string_view text);

// The first `max_scalars` characters of `text` (all of it when shorter).
std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars);

// `text` cut where a word ends, for a title of at most `max_scalars`
// characters: all of it when not longer; else its longest start that ends
// at a word boundary (Unicode word breaks, Chinese by its dictionary of
// words) within the limit, white space at its end removed; the first
// `max_scalars` characters when no word ends within them (one long word).
std::string_view truncate_at_word(std::string_view text, std::size_t max_scalars);

// `text` without its first `count` characters (empty when it has fewer).
std::string_view skip_scalars(std::string_view text, std::size_t count);

// Whether `text` matches `pattern`, in which "*" stands for any run of bytes
// and "?" for one byte; every other byte stands for itself.
bool matches_wildcard(std::string_view pattern, std::string_view text);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether nothing remains of `text` once white space is removed at both ends.
bool is_blank(std::string_view text);

// The pieces of `text` between runs of white space, empty pieces dropped, in
// order. A blank text gives no pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Whether `text` holds the character U+0000.
bool contains_nul(std::string_view text);

// Full Unicode lower-casing with the root locale (no language-specific
// rules): "İ" becomes "i̇" (two characters), a final "Σ" becomes "ς".
// Ill-formed bytes are copied through unchanged.
std::string to_lower_full(std::string_view text);

// Lower-casing of the ASCII letters A..Z only, every other byte unchanged: what
// SQLite's built-in lower() does without its ICU extension.
std::string ascii_lower(std::string_view text);

// The one refusal of validate_text.
inline constexpr std::string_view kInvalidTextMessage = "内容为空、过长或包含无效字符";

// The common check of names, identifiers and texts before they are stored:
// the text without white space at both ends, when that is non-empty, at most
// `max_chars` characters (exactly `max_chars` passes), valid UTF-8 and free of
// U+0000. Otherwise nullopt; the caller reports kInvalidTextMessage.
std::optional<std::string_view> validate_text(std::string_view text, std::size_t max_chars);

// The maximums that callers pass to validate_text.
namespace text_limits {
// Names of workspaces, projects and topics; a new name or title in a rename;
// a generated summary title.
inline constexpr std::size_t kName = 60;
// The name of a model configuration being saved; the catalog identifier whose
// model configurations are deleted.
inline constexpr std::size_t kModelName = 80;
// Client request ids of submissions (also abandoned ones) and new runs; the
// request ids of message edits, goals and follow-ups; topic ids; the id of a
// workspace saved as a project; the key part of a draft key before ":topic:".
inline constexpr std::size_t kRequestId = 100;
// Engine thread ids of new bindings; the engine version of a binding upgrade;
// engine turn ids of runs and continued runs; tool call ids; the call key of a
// web search; draft attachment names; the model identifier of a model
// configuration being saved; question ids.
inline constexpr std::size_t kEngineId = 200;
// Source ids of conversation items; each option label of a question.
inline constexpr std::size_t kSourceId = 300;
// The text of the agent's goal update; each question title.
inline constexpr std::size_t kGoalUpdate = 2000;
// An answer to a question.
inline constexpr std::size_t kAnswer = 10000;
// The prompt of a new run, of an accepted submission, of an edited message, of
// the run a goal is created from (its objective), and of a follow-up without
// attachments.
inline constexpr std::size_t kPrompt = 16000;
}  // namespace text_limits

}  // namespace kestrova::base
