#pragma once

// Submissions: one composer request becomes one queued run, exactly once per
// client request id. A repeated identical request answers the first run; the
// same id with other content is refused; an abandoned id never starts a run.
// The request is kept as the submission's payload, exactly as received.

#include <kestrova/core/records/composer_request.hpp>
#include <kestrova/core/records/model_profile.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

class Store;

inline constexpr std::string_view kRequestAbandonedMessage = "此请求已放弃，未执行；请使用新的发送请求";
inline constexpr std::string_view kSubmissionReusedMessage = "同一请求标识不能用于不同的内容、附件或模型参数";
inline constexpr std::string_view kRequestIsFollowupMessage = "请求标识已用于跟进消息";
inline constexpr std::string_view kThreadWithDraftIdMessage = "已有会话不能指定新草稿标识";
inline constexpr std::string_view kSubmissionTextMessage = "正文超过 16000 字符或包含无效字符";
inline constexpr std::string_view kThreadOtherWorkspaceMessage = "会话不属于所选项目";
inline constexpr std::string_view kAttachmentNotSentHereMessage = "附件不属于本次草稿或重试记录";

// The argument of the `send` command.
struct SendRequest {
  std::string prompt;
  std::optional<std::string> retry_of;
  std::string thread_id;
  std::string client_request_id;

  bool operator==(const SendRequest&) const = default;
};

// The payload text of a request: its JSON form, "draft_id" left out when absent.
std::string serialize_submission(const ComposerRequest& request);

// Accepts `request` as a queued run sent with `profile`, with the thread
// created when the request starts one, its attachments moved from the draft
// onto the run, its goal, the source reads of a retried run and the stored
// payload; all of it or nothing, in the savepoint "accept_submission" (which
// nests in the caller's). A repeated identical request answers the first run
// with created false and writes nothing.
StoreResult<CreatedRun> accept_submission(Store& store, const ComposerRequest& request,
                                          const ModelProfile& profile);

// The work of accept_submission inside its savepoint; called from nowhere else.
StoreResult<CreatedRun> create_submission(Store& store, const ComposerRequest& request,
                                          const ModelProfile& profile);

// The run of an earlier acceptance of the same request; none when the id was
// never accepted; kSubmissionReusedMessage when it was, with other content.
StoreResult<std::optional<Run>> submission_by_request(Connection& connection, const ComposerRequest& request);

// The run the request id produced, if any.
StoreResult<std::optional<Run>> run_for_request(Connection& connection, std::string_view request_id);

// Marks the id as never to start a run, unless it already produced one: that
// run is answered and nothing is written.
StoreResult<std::optional<Run>> abandon_submission(Store& store, std::string_view request_id);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::SendRequest> {
  using T = kestrova::core::SendRequest;
  static constexpr std::string_view name = "SendRequest";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("prompt", &T::prompt),
      field("retry_of", &T::retry_of, with_default),
      field("thread_id", &T::thread_id),
      field("client_request_id", &T::client_request_id),
  };
};
