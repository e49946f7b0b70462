#pragma once

// What the composer sends for one message: the text, where it goes, the
// staged attachments, the chosen model, whether it starts a goal or retries a
// run, and the client's identifier of the send, which makes sending
// idempotent. Stored as JSON text (the `payload` of `submissions`, the
// `request` of `followups`) and nested in follow-up records.
//
// Texts are held exactly as received; their content is checked when the
// request is accepted, not here. `draft_id` is left out of the text when
// absent; every other key is always written. `goal` and `attachments` may be
// missing (false, empty) but not null. The positional form holds eight to
// ten values: the places up to `retry_of` must all be given.

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/records/placed_record.hpp"

namespace kestrova::core {

struct ComposerRequest {
  std::optional<std::string> draft_id;  // the draft of a new conversation
  std::optional<std::string> topic_id;
  bool goal = false;  // the text becomes the objective of a new goal
  std::string client_request_id;
  std::optional<std::string> thread_id;  // none starts a new conversation
  std::string workspace_id;
  std::string prompt;
  std::optional<std::string> retry_of;  // the run this send retries
  std::optional<ModelSelection> selection;
  std::vector<std::string> attachments;  // staged draft attachment ids, in message order

  // All ten fields, attachments in order. A repeated send is matched against
  // the stored request this way.
  bool operator==(const ComposerRequest&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ComposerRequest> {
  using T = kestrova::core::ComposerRequest;
  static constexpr std::string_view name = "ComposerRequest";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("draft_id", &T::draft_id, omit_when_absent),
      field("topic_id", &T::topic_id),
      field("goal", &T::goal, with_default),
      field("client_request_id", &T::client_request_id),
      field("thread_id", &T::thread_id),
      field("workspace_id", &T::workspace_id),
      field("prompt", &T::prompt),
      field("retry_of", &T::retry_of),
      field("selection", &T::selection),
      field("attachments", &T::attachments, with_default),
  };
};

template <>
struct kestrova::base::json::Codec<kestrova::core::ComposerRequest>
    : kestrova::core::PlacedRecordCodec<kestrova::core::ComposerRequest, 8> {};
