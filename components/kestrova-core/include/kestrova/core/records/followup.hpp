#pragma once

// Follow-ups: messages sent to a thread while one of its runs is working.
//
// FollowupRequest is what the front end sends (`followup_send`); the first one
// received for an id is kept verbatim in the `original` column of
// `followups`. Followup is a stored follow-up as loaded from its row, and is
// listed in conversation snapshots while unfinished. Both readers skip
// unknown keys; `status` is any text to the reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/followup_mode.hpp"
#include "kestrova/core/records/model_profile.hpp"

namespace kestrova::core {

// The texts a follow-up's `error` holds when the system pauses it or leaves
// it uncertain.
namespace followup_errors {
inline constexpr std::string_view kSteerUnconfirmed = "本轮已结束，引导接收未确认；请核对回复";
inline constexpr std::string_view kSteerNotSent = "本轮已结束，消息尚未引导；可继续排队";
inline constexpr std::string_view kConnectionLost = "连接中断，追加消息接收尚未确认";
inline constexpr std::string_view kAnswerNotSent = "提问已结束，答案未发送";
inline constexpr std::string_view kAnswerUnconfirmed = "提问已结束，答案接收未确认";
inline constexpr std::string_view kPreviousSessionExited = "上次会话已退出，待处理消息已暂停；请核对后继续";
}  // namespace followup_errors

struct FollowupRequest {
  ComposerRequest request;  // its client_request_id becomes the follow-up's id
  std::string run_id;       // the run working when it was sent
  FollowupMode mode = FollowupMode::queue;

  bool operator==(const FollowupRequest&) const = default;
};

struct Followup {
  std::optional<std::int64_t> created_at;  // none for rows stored before the column existed
  std::string id;                          // the client_request_id of its request
  std::string thread_id;
  std::string anchor_run_id;  // the run it is addressed to
  ComposerRequest request;    // as received or as last edited
  ModelProfile profile;
  FollowupMode mode = FollowupMode::queue;
  // "pending", "paused", "sending", "uncertain" (the unfinished ones), then
  // "delivered", "dispatched", "cancelled".
  std::string status;
  std::optional<std::string> error;   // why it was paused or left uncertain
  std::optional<std::string> run_id;  // the run a queued follow-up became
  std::int64_t revision = 0;          // 1 when stored, one more at every change

  bool operator==(const Followup&) const = default;
};

// Reads the `request` argument of `followup_send` from the value the bridge
// has parsed. Only an object is taken: any other value, an array included,
// fails with the type error expecting "struct FollowupRequest".
std::expected<FollowupRequest, base::json::Error> read_followup_request_argument(const nlohmann::json& value);

// Whether `status` is one that a conversation snapshot lists.
bool is_unfinished_followup_status(std::string_view status);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::FollowupRequest> {
  using T = kestrova::core::FollowupRequest;
  static constexpr std::string_view name = "FollowupRequest";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("request", &T::request),
      field("run_id", &T::run_id),
      field("mode", &T::mode),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Followup> {
  using T = kestrova::core::Followup;
  static constexpr std::string_view name = "Followup";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("created_at", &T::created_at),
      field("id", &T::id),
      field("thread_id", &T::thread_id),
      field("anchor_run_id", &T::anchor_run_id),
      field("request", &T::request),
      field("profile", &T::profile),
      field("mode", &T::mode),
      field("status", &T::status),
      field("error", &T::error),
      field("run_id", &T::run_id),
      field("revision", &T::revision),
  };
};
