#pragma once

// Composer drafts of conversations that do not exist yet, and the check of a
// follow-up's message text.
//
// A new conversation's draft is keyed "new:" + workspace id, then ":topic:" +
// topic id when the draft belongs to a topic, then ":draft:" + a hyphenated
// UUID when the composer has a draft id. A draft of an existing conversation
// is keyed by its thread id and is never parsed.

#include <kestrova/core/records/composer_request.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

inline constexpr std::string_view kInvalidDraftKeyMessage = "草稿标识无效";
inline constexpr std::string_view kInvalidMessageTextMessage = "消息超过 16000 字符或包含无效字符";

// A parsed new-conversation draft key.
struct NewDraftKey {
  std::string workspace;             // as written in the key, untrimmed
  std::optional<std::string> topic;  // present, possibly empty, after ":topic:"

  bool operator==(const NewDraftKey&) const = default;
};

// Reads a key that begins with "new:". A key that does not, or whose part
// after ":draft:" is not exactly a hyphenated UUID (digits of either case), is
// kInvalidDraftKeyMessage; a workspace part that fails validate_text at 100
// characters gives that error. The topic is not checked, and the draft id is
// checked but not kept.
StoreResult<NewDraftKey> parse_draft_key(std::string_view key);

// The check of a follow-up's message, reading its prompt and attachments:
// without attachments the prompt must pass validate_text at 16000 characters
// (its error is returned); with or without, the prompt as written must have
// at most 16000 characters and no NUL, else kInvalidMessageTextMessage. With
// attachments a blank prompt is fine.
StoreResult<void> validate_message_text(const ComposerRequest& request);

}  // namespace kestrova::core
