#pragma once

// The conversation catalog: workspaces, topics, threads, the attention state
// of a thread, and the overview of them all that the front end receives at
// start-up. Only `Thread` has a reader (inside a stored conversation); it
// skips unknown keys and takes a missing `topic_id` as no topic.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/run.hpp"

namespace kestrova::core {

struct Workspace {
  std::string id;
  std::string name;
  bool is_default = false;
  bool archived = false;

  bool operator==(const Workspace&) const = default;
};

struct Topic {
  std::string id;
  std::string name;

  bool operator==(const Topic&) const = default;
};

struct Thread {
  std::optional<std::string> topic_id;  // written first, null when none
  std::string id;
  std::string workspace_id;
  std::string title;  // a thread created empty starts as "新会话"
  bool archived = false;
  std::int64_t updated_at = 0;

  bool operator==(const Thread&) const = default;
};

// The attention state of one live, unarchived thread, from its latest run
// that no edit has replaced.
struct ThreadAttention {
  std::string thread_id;
  std::string run_id;
  bool needs_input = false;  // running and waiting on an unanswered question
  bool unread = false;       // ended and not yet read

  bool operator==(const ThreadAttention&) const = default;
};

// The catalog of one profile as loaded; written as it is given, neither
// filtered nor sorted.
struct ThreadOverview {
  std::vector<ThreadAttention> thread_attention;
  std::vector<Topic> topics;
  std::int64_t revision = 0;  // the store revision at loading
  std::vector<Workspace> workspaces;
  std::vector<Thread> threads;
  std::vector<Run> active_runs;  // as stored: without their live-state keys

  bool operator==(const ThreadOverview&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::Workspace> {
  using T = kestrova::core::Workspace;
  static constexpr std::string_view name = "Workspace";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("is_default", &T::is_default),
      field("archived", &T::archived),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Thread> {
  using T = kestrova::core::Thread;
  static constexpr std::string_view name = "Thread";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("topic_id", &T::topic_id),
      field("id", &T::id),
      field("workspace_id", &T::workspace_id),
      field("title", &T::title),
      field("archived", &T::archived),
      field("updated_at", &T::updated_at),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ThreadAttention> {
  using T = kestrova::core::ThreadAttention;
  static constexpr std::string_view name = "ThreadAttention";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("thread_id", &T::thread_id),
      field("run_id", &T::run_id),
      field("needs_input", &T::needs_input),
      field("unread", &T::unread),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Topic> {
  using T = kestrova::core::Topic;
  static constexpr std::string_view name = "Topic";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ThreadOverview> {
  using T = kestrova::core::ThreadOverview;
  static constexpr std::string_view name = "ThreadOverview";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("thread_attention", &T::thread_attention),
      field("topics", &T::topics),
      field("revision", &T::revision),
      field("workspaces", &T::workspaces),
      field("threads", &T::threads),
      field("active_runs", &T::active_runs),
  };
};
