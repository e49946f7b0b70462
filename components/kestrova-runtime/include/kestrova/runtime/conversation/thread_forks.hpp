#pragma once

// Where a conversation thread works and where its engine keeps its state.
// Every thread of a profile shares one engine home, "agent" in the profile's
// folder; a thread works in its project's first folder, else in a folder of
// its own under "conversations/". Both reads are synchronous and take the
// store mutex only around each database read.

#include <filesystem>
#include <string_view>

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

}  // namespace kestrova::runtime::thread_forks
