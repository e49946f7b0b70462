#pragma once

// Reading the model's reply to a title request: a Chat Completions or a
// Responses body, at most 128 KiB, turned into a clean title.

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/conversation/thread_titles.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/runtime/models/model_credentials.hpp"

namespace kestrova::runtime::thread_titles {

using core::TextResult;

inline constexpr std::size_t kMaxReplyBytes = 131072;
inline constexpr std::string_view kReplyTooLong = "摘要响应过长";
inline constexpr std::string_view kReplyUnreadable = "摘要读取失败";
inline constexpr std::string_view kReplyInvalid = "摘要格式无效";
inline constexpr std::string_view kLoginRequired = "摘要服务尚未登录";

// The body of a title reply as the request's HTTP client streams it. It must
// outlive the read.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // The next chunk, none at the end of the body, or the read failure's text.
  virtual base::Awaitable<TextResult<std::optional<std::string>>> next_chunk() = 0;
};

// Reads the whole body (a chunk that would take it past kMaxReplyBytes is
// kReplyTooLong, a read failure kReplyUnreadable), parses it as JSON
// (kReplyInvalid), takes the first choice's string message content, else
// the joined texts of every "message" output item, replaces each of the
// credentials' values by "[REDACTED]" and cleans the result (clean_title).
// None when no usable title remains.
base::Awaitable<TextResult<std::optional<std::string>>> reply_text(ReplyBody& body, const Credentials& secrets);

// The title text of a reply body already read.
std::string reply_body_text(const nlohmann::json& body);

// The error of a title request that needs the hosted model service while no
// account is signed in.
std::string login_required_text();

}  // namespace kestrova::runtime::thread_titles
