#pragma once

// Thread forks: a copy of a conversation that goes on from the parent's
// history. The fork keeps the parent's snapshot of that moment in
// `thread_forks.history`, shown in front of its own runs whenever it is
// loaded; the history never follows later changes of the parent.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/store_error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// The copy the engine made of its own conversation for a fork, so that the
// fork goes on with the parent's engine context.
struct EngineCopy {
  std::string thread_id;  // becomes the fork's id
  std::string engine_thread_id;
  std::string engine_version;
};

// "对话资料目录无效": the database has no folder to hold the fork's working folder.
StoreError conversation_dir_invalid_error();

// Copies the thread `parent_id` into a new thread of its workspace and
// answers the new id. The parent's snapshot, without its follow-ups and with
// only its complete goals, becomes the fork's history and its frozen reading
// view; the fork is titled "<parent title> 副本<n>" with the smallest n no
// thread of the workspace (archived and deleted ones included) has, takes the
// parent's project marker and topic, the engine binding of `engine_copy`
// when given, and its own working folder. `working_folder`, when given, must
// be the fork's own conversation folder ("副本目录不属于此对话"). All rows are
// written in one transaction; checks before it write nothing in the database
// (the short folder name of the fork may already be allocated).
// Refusals: "请等待当前执行结束后创建副本", "会话不存在", "工作区不存在或已归档",
// "对话数据库缺少持久路径", "对话资料目录无效", the data folder check's texts.
StoreResult<std::string> fork_thread(Store& store, std::string_view parent_id,
                                     const std::optional<EngineCopy>& engine_copy,
                                     const std::optional<std::filesystem::path>& working_folder);

// fork_thread without a prepared working folder.
StoreResult<std::string> fork_thread_public(Store& store, std::string_view parent_id,
                                            const std::optional<EngineCopy>& engine_copy);

// When `conversation` is a fork: puts the history's messages, runs, tool
// calls, items and goals in front of its own and sets its origin to the
// parent, the parent's current title (the title stored at the fork when the
// parent no longer loads) and the number of history messages. A thread
// without a fork row stays as it is. A history that does not read is
// StoreError::Json.
StoreResult<void> thread_fork_origin(Connection& connection, Conversation& conversation);

// The title a fork's origin shows: the parent's current title while the
// parent loads; once it does not (deleted, or any other failure, which is
// not passed on), `stored_title`, the one it had at the fork.
std::string fork_origin_title(Connection& connection, std::string_view parent_id,
                              std::string_view stored_title);

}  // namespace kestrova::core
