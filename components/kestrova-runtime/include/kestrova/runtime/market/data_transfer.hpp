#pragma once

// One object download: the bytes of an issued address counted, hashed and
// written into a temporary file of the object's transfer directory as they
// arrive, and renamed to the object's name only once size and digest match.
// The transfer runs libcurl on a worker thread; the awaiting task waits for
// that worker to stop and to remove its temporary file even when it is
// aborted, so that nothing of the transfer is left once the task has ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::data_transfer {

inline constexpr std::string_view kBadAddress = "下载地址无效";
inline constexpr std::string_view kBadSource = "下载来源无效";
inline constexpr std::string_view kInterrupted = "下载中断，请重试";
inline constexpr std::string_view kLinkExpired = "下载链接已失效或服务暂不可用，请重试";
inline constexpr std::string_view kRateLimited = "下载服务暂时限流，已等待后重试，请稍后再试";
inline constexpr std::string_view kNotCreated = "无法创建下载文件";
inline constexpr std::string_view kSizeMismatch = "下载文件大小不符";
inline constexpr std::string_view kNotWritten = "无法写入数据，请检查磁盘空间";
inline constexpr std::string_view kCheckFailed = "下载文件校验失败，请重试";
inline constexpr std::string_view kNotSaved = "无法保存数据文件";

// The cache root of the transfer directories below the market-data root.
inline constexpr std::string_view kTransfersFolder = "downloads/transfers";

inline constexpr std::uint64_t kDefaultRetrySeconds = 60;
inline constexpr std::uint64_t kShortestRetrySeconds = 1;
inline constexpr std::uint64_t kLongestRetrySeconds = 120;

// Response header fields as received (names in any case).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The wait before a rate-limited address may be tried again, in whole
// seconds: always for 429, for 503 only with a Retry-After field, else none.
// The first Retry-After value: missing, empty, any byte but tab and 0x20 to
// 0x7E, a lone sign, anything but an optional "+" and digits, or a number
// beyond 64 bits give 60; a number is held to 1 to 120.
std::optional<std::uint64_t> retry_after_delay(unsigned status, const Headers& headers);

// What every transfer of one download run shares: the one client of the
// run, the hosts objects may come from and the longest rate-limit wait.
struct TransferClient {
  std::shared_ptr<const account_http::HttpClient> http;
  ObjectHosts hosts;
  std::chrono::seconds longest_wait{kLongestRetrySeconds};
};

// Fetches `file`'s object from `address` into root/objects/<sha256>.parquet,
// replacing a file there only with verified bytes. Sends no credential and
// follows no redirect. One attempt; the caller decides about retries.
base::Awaitable<TextResult<>> transfer_object(base::WorkerPool& pool, std::filesystem::path root,
                                              std::string address, TransferClient client, DataFile file);

}  // namespace kestrova::runtime::data_transfer
