#pragma once

// The web search's own request to the account service: a POST of a JSON body
// on behalf of the signed-in account, 95 s in all, a reply of at most
// 131072 bytes read as one JSON value. Every failure it makes itself is the
// local account error with one of the texts below; a refused status is the
// coded error of account_http::error_text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/account/account.hpp"

namespace kestrova::runtime::web_search {

inline constexpr std::string_view kCredentialsUnreadable = "无法读取登录凭据，请稍后重试。";
inline constexpr std::string_view kNotSignedIn = "网页搜索需要先登录 Kestrova。";
inline constexpr std::string_view kAddressInvalid = "搜索服务地址无效";
inline constexpr std::string_view kConnectionLost = "搜索连接中断，无法确认结果。";
inline constexpr std::string_view kTransferInterrupted = "搜索结果传输中断。";
inline constexpr std::string_view kTooLarge = "搜索结果超出大小上限。";
inline constexpr std::string_view kReplyInvalid = "搜索结果格式无效。";

inline constexpr std::chrono::milliseconds kRequestTotal{95'000};
inline constexpr std::size_t kReplyLimit = 131072;

// Posts `body` to `path` (relative to the service's base address). The
// credential is read first, so no sign-in fails before any traffic even on
// an unusable service. `abort` is looked at while the transfer runs; once
// set the transfer ends at once ("搜索连接中断，无法确认结果。" or
// "搜索结果传输中断。", whichever part it was in). `total` replaces 95 s in
// tests.
account::AccountResult<nlohmann::json> request_blocking(const account::AccountClient& client, std::string_view path,
                                                        const nlohmann::json& body, const std::atomic<bool>& abort,
                                                        std::chrono::milliseconds total = kRequestTotal);

}  // namespace kestrova::runtime::web_search
