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

class Connection;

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

inline constexpr std::string_view kDraftDiscardedMessage = "这份草稿已放弃，请新建对话";
inline constexpr std::string_view kDraftTopicMissingMessage = "主题不存在";
inline constexpr std::string_view kArchivedThreadDraftMessage = "已归档会话不能添加附件";

// What a draft key stands for: the workspace, and the thread for a key of an
// existing conversation.
struct DraftScope {
  std::string workspace_id;
  std::optional<std::string> thread_id;

  bool operator==(const DraftScope&) const = default;
};

// The draft key of a composer: its thread id when it has one (topic and draft
// id are then not part of the key); otherwise "new:" + workspace id, then
// ":topic:" + topic id and ":draft:" + draft id for those present. Parts are
// joined as they are.
std::string draft_key_of(const ComposerRequest& request);

// Succeeds when attachments may be staged in the draft `key`, or a message
// sent from it. A new-conversation key must not have been discarded
// (kDraftDiscardedMessage), must parse, name an existing topic when it has
// one (kDraftTopicMissingMessage) and an open workspace. Any other key is a
// live thread that is not archived (kArchivedThreadDraftMessage) in an open
// workspace. Reads only; safe inside the caller's transaction.
StoreResult<void> check_draft_key(Connection& connection, std::string_view key);

// check_draft_key, then the workspace (and thread) the key stands for.
StoreResult<DraftScope> resolve_draft_key(Connection& connection, std::string_view key);

}  // namespace kestrova::core
