#pragma once

// The model configuration the keyring road checks save for their scripted
// Chat Completions provider on 127.0.0.1, with its key.

#include <string>
#include <string_view>
#include <utility>

#include "kestrova/runtime/models/model_records.hpp"

namespace kestrova::desktop::shell::testing {

inline runtime::ModelDraft scripted_chat_model(std::string base_url, std::string_view key) {
  runtime::ModelDraft draft;
  draft.config.name = "脚本模型";
  draft.config.preset = "custom";
  draft.config.protocol = core::ModelProtocol::chat_completions;
  draft.config.base_url = std::move(base_url);
  draft.config.model = "chat-model-1";
  draft.config.auth = true;
  draft.config.efforts = {"low", "high"};
  draft.config.default_effort = "high";
  draft.key = std::string(key);
  return draft;
}

}  // namespace kestrova::desktop::shell::testing
