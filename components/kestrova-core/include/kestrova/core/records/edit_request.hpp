#pragma once

// An edit of the last user message of a conversation: the new text for the
// message of `run_id`, and the client's identifier of the edit, which makes
// editing idempotent. Stored as JSON text in the `payload` of `thread_edits`.
// All four keys are required; texts are held exactly as received.

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct EditRequest {
  std::string client_request_id;
  std::string thread_id;
  std::string run_id;  // the edited run
  std::string prompt;

  // All four texts byte for byte: a repeated edit is matched against the
  // stored one this way.
  bool operator==(const EditRequest&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::EditRequest> {
  using T = kestrova::core::EditRequest;
  static constexpr std::string_view name = "EditRequest";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("client_request_id", &T::client_request_id),
      field("thread_id", &T::thread_id),
      field("run_id", &T::run_id),
      field("prompt", &T::prompt),
  };
};
