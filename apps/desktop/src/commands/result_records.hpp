#pragma once

// The small records that commands answer for the front end only, each
// described once; its writer gives the answer's JSON text, every key in the
// order below, an absent optional as null.
//
//   ResetState          memory_get, memory_set, memory_reset
//   OrderedEntriesState reading_outline
//   QuestionTarget      notification_take_activation (optional: null)
//   SourceReference     inside SavedSourceFile
//   SourceFileAnswer    source_reads (a list): a SavedSourceFile with its
//                       source by its id, as the page compares it
//   ModelTestStatus     test_model, test_provider, model_test_status
//                       (described with the model probe)
//   ProgramChoice       desktop_programs (a list; described with the
//                       open-with programs)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/open_with.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/memory_settings.hpp"
#include "kestrova/core/records/conversation.hpp"
#include "kestrova/core/records/reading.hpp"
#include "kestrova/core/sources.hpp"
// The JSON form of a source reference.
#include "kestrova/runtime/conversation/path_reference.hpp"

namespace kestrova::desktop::commands {

struct ResetState {
  bool enabled = true;
  bool reset_pending = false;

  static ResetState of(const core::MemorySettings& settings) { return {settings.enabled, settings.reset_pending}; }
  bool operator==(const ResetState&) const = default;
};

struct OrderedEntriesState {
  core::Conversation state;
  std::vector<core::ReadingEntry> entries;
  // Every run id in display order; none when the caller's known list has it.
  std::optional<std::vector<std::string>> order;

  bool operator==(const OrderedEntriesState&) const = default;
};

struct QuestionTarget {
  std::string thread;
  std::string workspace;
  std::optional<std::string> question;

  bool operator==(const QuestionTarget&) const = default;
};

struct SourceFileAnswer {
  std::string source;
  std::string path;
  std::string version;
  std::string sha256;
  std::int64_t size = 0;
  std::string saved_path;
  std::optional<std::string> preview;
  bool preview_truncated = false;

  bool operator==(const SourceFileAnswer&) const = default;
};

using ProgramChoice = input::open_with::DesktopProgram;

}  // namespace kestrova::desktop::commands

template <>
struct kestrova::base::json::Describe<kestrova::desktop::commands::ResetState> {
  using T = kestrova::desktop::commands::ResetState;
  static constexpr std::string_view name = "ResetState";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      field("reset_pending", &T::reset_pending),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::commands::OrderedEntriesState> {
  using T = kestrova::desktop::commands::OrderedEntriesState;
  static constexpr std::string_view name = "OrderedEntriesState";
  static constexpr auto fields = std::tuple{
      field("state", &T::state),
      field("entries", &T::entries),
      field("order", &T::order),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::commands::QuestionTarget> {
  using T = kestrova::desktop::commands::QuestionTarget;
  static constexpr std::string_view name = "QuestionTarget";
  static constexpr auto fields = std::tuple{
      field("thread", &T::thread),
      field("workspace", &T::workspace),
      field("question", &T::question),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::commands::SourceFileAnswer> {
  using T = kestrova::desktop::commands::SourceFileAnswer;
  static constexpr std::string_view name = "SourceFileAnswer";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),         field("path", &T::path),
      field("version", &T::version),       field("sha256", &T::sha256),
      field("size", &T::size),             field("saved_path", &T::saved_path),
      field("preview", &T::preview),       field("preview_truncated", &T::preview_truncated),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::SavedSourceFile> {
  using T = kestrova::core::SavedSourceFile;
  static constexpr std::string_view name = "SavedSourceFile";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("path", &T::path),
      field("version", &T::version),
      field("sha256", &T::sha256),
      field("size", &T::size),
      field("saved_path", &T::saved_path),
      field("preview", &T::preview),
      field("preview_truncated", &T::preview_truncated),
  };
};
