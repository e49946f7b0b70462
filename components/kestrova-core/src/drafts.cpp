#include <kestrova/core/drafts.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/text.hpp>

namespace kestrova::core {

StoreResult<NewDraftKey> parse_draft_key(std::string_view key) {
  constexpr std::string_view kNew = "new:";
  constexpr std::string_view kDraft = ":draft:";
  constexpr std::string_view kTopic = ":topic:";
  if (!key.starts_with(kNew)) return std::unexpected(StoreError::message(kInvalidDraftKeyMessage));
  std::string_view rest = key.substr(kNew.size());

  if (const auto draft = rest.find(kDraft); draft != std::string_view::npos) {
    if (!base::is_hyphenated_uuid(rest.substr(draft + kDraft.size()))) {
      return std::unexpected(StoreError::message(kInvalidDraftKeyMessage));
    }
    rest = rest.substr(0, draft);
  }

  NewDraftKey parsed;
  std::string_view workspace = rest;
  if (const auto topic = rest.find(kTopic); topic != std::string_view::npos) {
    parsed.topic = std::string(rest.substr(topic + kTopic.size()));
    workspace = rest.substr(0, topic);
  }
  if (auto valid = validate_text(workspace, base::text_limits::kRequestId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  parsed.workspace = std::string(workspace);
  return parsed;
}

StoreResult<void> validate_message_text(const ComposerRequest& request) {
  const std::string_view prompt = request.prompt;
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

}  // namespace kestrova::core
