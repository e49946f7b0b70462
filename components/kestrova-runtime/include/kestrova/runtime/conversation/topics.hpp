#pragma once

// The runtime side of the topic commands: one store call under the store
// mutex each, then, on success, the new store revision for the thread list.
// A refused call changes nothing and publishes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::topics {

// Creates or renames the topic (a rename keeps its place) and moves the
// listed threads into it; an empty list only creates or renames.
TextResult<> save_topic(ProfileRuntime& runtime, std::string_view id, std::string_view name,
                        const std::vector<std::string>& thread_ids);

// Deletes the topic; its threads lose their topic. An unknown id succeeds.
TextResult<> delete_topic(ProfileRuntime& runtime, std::string_view id);

// Moves the listed threads into `topic_id`, or out of every topic without one.
TextResult<> set_thread_topics(ProfileRuntime& runtime, const std::vector<std::string>& thread_ids,
                               const std::optional<std::string>& topic_id);

}  // namespace kestrova::runtime::topics
