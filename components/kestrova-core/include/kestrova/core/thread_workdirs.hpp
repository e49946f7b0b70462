#pragma once

// Files a conversation owns beside the database: the working folder of each
// thread, "conversations/<short name>" relative to the folder of the database
// file, and the data snapshot file of each data artifact, "<artifact id>.json"
// in the attachments directory, with the one snapshot content accepted (the
// fixed synthetic sample of ETF share counts).

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/share_snapshot.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/storage/storage_result.hpp>
#include <kestrova/core/store_error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

inline constexpr std::string_view kConversationsFolder = "conversations";
inline constexpr std::string_view kConversationDirInvalidMessage = "对话资料目录无效";

// The folder of the connection's database file, which holds "conversations"
// and "attachments". A database without a file (in memory, temporary) is
// kConversationDirInvalidMessage, a file name that is not UTF-8
// "对话数据库缺少持久路径".
StoreResult<std::filesystem::path> database_folder(Connection& connection);

// Allocates the short directory of `thread_id` under "conversations" beside
// the connection's database file and inserts it into thread_workdirs as a
// relative path with "/" separators. The folder itself is not created. A
// database without a file (in memory, temporary) is "对话资料目录无效", a file
// name that is not UTF-8 "对话数据库缺少持久路径"; an allocation failure is a
// Message with the allocator's text, and a thread that has a row already the
// primary-key error. A step of the caller's transaction or savepoint (thread
// creation, forks): the allocated name stays allocated when that rolls back.
StoreResult<void> assign_thread_workdir(Connection& connection, std::string_view thread_id);

// The recorded working folder of the live thread, relative to the folder of
// the database; none when the thread has no record. A missing or deleted
// thread is "会话不存在".
StoreResult<std::optional<std::string>> thread_workdir(Connection& connection,
                                                       std::string_view thread_id);

// The snapshot file of `artifact_id` (a hyphenated UUID, digits of either
// case, else "数据快照标识无效") in the store's attachments directory, which
// must not itself be a symbolic link ("数据快照目录不能为链接"); a failure to
// examine it is StoreError::Io.
StoreResult<std::filesystem::path> artifact_snapshot_path(Store& store,
                                                          std::string_view artifact_id);

// Accepts exactly the fixed sample: "etf_shares.v1", "fixture/etf_shares_v1",
// "MOCK_ETF", synthetic, "shares", a window of 5 and its six observations.
// Anything else in the header fields or the number of rows is the first text,
// a difference in one of the rows the second:
//   "当前仅支持 etf_shares.v1 的 5 日合成份额样本（6 条观察值，单位份）"
//   "合成样本与固定版本不一致，拒绝登记"
TextResult<> check_synthetic_share_sample(const ShareSnapshot& snapshot);

}  // namespace kestrova::core
