#pragma once

// Where a conversation thread works and where its engine keeps its state.
// Every thread of a profile shares one engine home, "agent" in the profile's
// folder; a thread works in its project's first folder, else in a folder of
// its own under "conversations/". Both reads are synchronous and take the
// store mutex only around each database read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/conversation.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/records/thread.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::thread_forks {

inline constexpr std::string_view kWorkdirMissing = "对话工作目录记录缺失";
inline constexpr std::string_view kWorkdirInvalid = "对话工作目录记录无效，不支持旧目录迁移";

// The engine home of a live thread (not created or checked here); the
// store's text for a missing or deleted thread.
TextResult<std::filesystem::path> thread_agent_dir(ProfileRuntime& runtime, std::string_view thread_id);

// The thread's working folder: the first folder of its project as stored,
// else its own recorded folder under the profile's folder, which must be a
// safe relative path beginning exactly "conversations/".
TextResult<std::filesystem::path> thread_directories(ProfileRuntime& runtime, std::string_view thread_id);

// Copies of a conversation and the engine forks behind them and behind an
// edit's rewind. A fork runs a private engine of its own on the parent's
// engine home for at most three requests (resume, fork, revert) and always
// shuts it down; the parent's engine thread and its records never change.

inline constexpr std::uint64_t kMaxCopyEntries = 10000;
inline constexpr std::uint64_t kMaxCopyBytes = 536870912;

inline constexpr std::string_view kSourceMissing = "原会话工作目录不存在";
inline constexpr std::string_view kSourceUnlistable = "无法读取原工作目录";
inline constexpr std::string_view kEntryUnreadable = "无法读取原工作文件";
inline constexpr std::string_view kEntryUnchecked = "无法核对工作文件";
inline constexpr std::string_view kEntryLinked = "工作目录包含链接，无法安全创建副本";
inline constexpr std::string_view kCopyTooLarge = "工作目录超过副本上限（10000 项或 512 MB）";
inline constexpr std::string_view kFolderNotCopied = "无法复制目录";
inline constexpr std::string_view kFileNotCopied = "无法复制工作文件";

inline constexpr std::string_view kNoHistory = "原会话没有执行历史";
inline constexpr std::string_view kEngineNotOpened = "无法打开原会话引擎";
inline constexpr std::string_view kForkNotInitialised = "无法初始化会话分叉";
inline constexpr std::string_view kResumeFailed = "旧会话上下文无法恢复，原记录保持不变";
inline constexpr std::string_view kResumeMismatch = "旧会话恢复的身份或模型不一致，原记录保持不变";
inline constexpr std::string_view kForkFailed = "原会话上下文无法分叉，原记录保持不变";
inline constexpr std::string_view kForkNotIndependent = "引擎未返回独立副本";
inline constexpr std::string_view kRevertFailed = "原轮次无法撤回，原问答保持不变";
inline constexpr std::string_view kShutdownUnconfirmed = "无法确认副本引擎已停止";
inline constexpr std::string_view kClosing = "应用正在关闭";
inline constexpr std::string_view kModelProvider = "kestrova";

inline constexpr std::string_view kWaitForRuns = "请等待当前执行结束后创建副本";
inline constexpr std::string_view kNoEngineContext = "原会话没有可恢复的模型上下文，无法创建可续聊副本";
inline constexpr std::string_view kVersionRefused = "原会话引擎版本不同，无法创建副本";
inline constexpr std::string_view kWorkdirNoParent = "工作目录无效";
inline constexpr std::string_view kWorkdirNotCreated = "无法创建工作目录";
inline constexpr std::string_view kStagingNotCreated = "无法准备副本目录";
inline constexpr std::string_view kStagingNotMoved = "无法保存副本目录";

// Entries and bytes seen by one recursive copy; the caller starts at zero.
struct CopyCounters {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Copies the listing of `source` into the existing folder `destination`, in
// listing order, counting each entry (a folder as 0 bytes) before it is
// copied: more than kMaxCopyEntries or kMaxCopyBytes fails at once, so does
// any link, found before anything below it is read. A subfolder that exists
// already is kFolderNotCopied. Files are opened without following links, so
// a link swapped in after the check is refused too, and only regular files
// are copied (holes stay holes). The first failure ends the copy; what was
// copied stays for the caller to remove. Synchronous.
TextResult<> copy_work_directory(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 CopyCounters& counters);

// What fork_thread forks: the parent's last run and binding, the thread that
// will own the fork, the folder its engine thread works in, the model (the
// last run's stored selection when absent) and the engine turn to revert to
// before, when any.
struct ForkRequest {
  core::Conversation parent;
  core::EngineBinding parent_binding;
  std::string thread_id;
  std::filesystem::path cwd;
  std::optional<core::ModelSelection> selection;
  std::optional<std::string> revert_before_turn;
};

// Stops the background engine work, applies a pending memory reset, starts
// the model connection and a private engine on the parent's engine home,
// resumes the parent under the current engine when its binding is older
// (it must come back with the same id, the connection's model and provider
// "kestrova"), forks it, reverts the fork when asked, and answers the new
// binding {thread_id, forked id, current version, thread_id}. The engine
// is shut down whatever happened: a failing shutdown wins over every
// outcome, then a closing runtime.
base::Awaitable<TextResult<core::EngineBinding>> fork_thread(std::shared_ptr<ProfileRuntime> runtime,
                                                             ForkRequest request);

// The part of fork_thread on its launched engine: initialise it, load its
// skill context, resume when the binding is older (checked against
// `model`, the connection's model), fork, revert; then shut the engine down
// whatever happened. `engine` must outlive the call.
base::Awaitable<TextResult<core::EngineBinding>> fork_on_engine(std::shared_ptr<ProfileRuntime> runtime,
                                                                codex::AgentEngine& engine, const ForkRequest& request,
                                                                std::optional<std::string> model);

// The body of `duplicate_thread`: a new conversation in the parent's
// workspace bound to a fork of the parent's engine thread, with a copy of
// the parent's own working folder (a project conversation shares its
// project folders). Holds the maintenance flag throughout. Nothing is left
// behind by a failure but a forked engine thread and the copy's allocated
// short folder name. Answers the copy as the store reads it back.
base::Awaitable<TextResult<core::Thread>> copy_thread(std::shared_ptr<ProfileRuntime> runtime,
                                                      std::string parent_id);

}  // namespace kestrova::runtime::thread_forks
