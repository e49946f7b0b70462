/*
 * Writes, parses and checks the string keys that name drafts. A key is either a thread id or
 * "new:" followed by a workspace, with optional topic and draft parts. draft_key_of and
 * parse_draft_key share that layout and have to change together. The "new:" prefix picks the
 * branch in check_draft_key, and resolve_draft_key runs that check before turning the key into a
 * workspace and an optional thread.
 */
#include <kestrova/core/drafts.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/sqlite.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/text.hpp>

#include <algorithm>

namespace kestrova::core {

// For "new:w1:topic:t1:draft:<uuid>" the draft part is cut off first, then the rest splits into
// topic t1 and workspace w1. The draft id is checked for its form but not returned.
StoreResult<NewDraftKey> parse_draft_key(std::string_view key) {
  constexpr std::string_view kNew = "new:";
  constexpr std::string_view kDraft = ":draft:";
  constexpr std::string_view kTopic = ":topic:";
  if (!key.starts_with(kNew)) return std::unexpected(StoreError::message(kInvalidDraftKeyMessage));
  std::string_view rest = key.substr(kNew.size());

  // The draft part stands last in the key, so it goes before the topic is read; otherwise the
  // topic would swallow it. The first marker counts, and everything after it must be one
  // hyphenated UUID.
  if (const auto draft = rest.find(kDraft); draft != std::string_view::npos) {
    if (!base::is_hyphenated_uuid(rest.substr(draft + kDraft.size()))) {
      return std::unexpected(StoreError::message(kInvalidDraftKeyMessage));
    }
    rest = rest.substr(0, draft);
  }

  NewDraftKey parsed;
  std::string_view workspace = rest;
  if (const auto topic = rest.find(kTopic); topic != std::string_view::npos) {
    // Taken as it stands, even when empty; check_new_draft_key later looks it up among the stored
    // topics.
    parsed.topic = std::string(rest.substr(topic + kTopic.size()));
    workspace = rest.substr(0, topic);
  }
  // Runs after both cuts, so the limit applies to the workspace part alone.
  if (auto valid = validate_text(workspace, base::text_limits::kRequestId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  parsed.workspace = std::string(workspace);
  return parsed;
}

StoreResult<void> validate_message_text(const ComposerRequest& request) {
  const std::string_view prompt = request.prompt;
  // With an attachment validate_text is skipped, so an empty prompt passes. The length and NUL
  // checks below hold in both cases.
  if (request.attachments.empty()) {
    if (auto valid = validate_text(prompt, base::text_limits::kPrompt); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  if (base::count_scalars(prompt) > base::text_limits::kPrompt || base::contains_nul(prompt)) {
    return std::unexpected(StoreError::message(kInvalidMessageTextMessage));
  }
  return {};
}

// A thread id wins and the other fields are then ignored. Topic must come before draft, because
// parse_draft_key cuts from the draft marker to the end.
std::string draft_key_of(const ComposerRequest& request) {
  if (request.thread_id) return *request.thread_id;
  std::string key = "new:" + request.workspace_id;
  if (request.topic_id) key += ":topic:" + *request.topic_id;
  if (request.draft_id) key += ":draft:" + *request.draft_id;
  return key;
}

namespace {

StoreResult<void> check_new_draft_key(Connection& connection, std::string_view key) {
  // The lookup uses the whole key, draft part included, and comes first so that a discarded draft
  // gets its own message whatever else is wrong with the key.
  auto discarded = connection.query_row(
      "SELECT EXISTS(SELECT 1 FROM discarded_drafts WHERE id=?1)",
      [](const Row& row) { return row.flag(0); }, key);
  if (!discarded) return std::unexpected(std::move(discarded.error()));
  if (*discarded) return std::unexpected(StoreError::message(kDraftDiscardedMessage));

  auto parsed = parse_draft_key(key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->topic) {
    auto topics = load_topics(connection);
    if (!topics) return std::unexpected(std::move(topics.error()));
    const bool known = std::ranges::any_of(
        *topics, [&](const Topic& topic) { return topic.id == *parsed->topic; });
    if (!known) return std::unexpected(StoreError::message(kDraftTopicMissingMessage));
  }
  return catalog::check_workspace(connection, parsed->workspace);
}

StoreResult<void> check_thread_draft_key(Connection& connection, std::string_view thread_id) {
  auto thread = load_thread(connection, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (thread->archived) return std::unexpected(StoreError::message(kArchivedThreadDraftMessage));
  return catalog::check_workspace(connection, thread->workspace_id);
}

}  // namespace

StoreResult<void> check_draft_key(Connection& connection, std::string_view key) {
  if (key.starts_with("new:")) return check_new_draft_key(connection, key);
  return check_thread_draft_key(connection, key);
}

StoreResult<DraftScope> resolve_draft_key(Connection& connection, std::string_view key) {
  // Once this passes, the key's topic, thread and workspace have been checked, and the code below
  // only extracts the scope.
  if (auto checked = check_draft_key(connection, key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (key.starts_with("new:")) {
    auto parsed = parse_draft_key(key);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // An empty thread_id tells the caller that the draft belongs to a conversation not yet
    // started.
    return DraftScope{.workspace_id = std::move(parsed->workspace), .thread_id = std::nullopt};
  }
  auto thread = load_thread(connection, key);
  if (!thread) return std::unexpected(std::move(thread.error()));
  return DraftScope{.workspace_id = std::move(thread->workspace_id), .thread_id = std::string(key)};
}

}  // namespace kestrova::core
