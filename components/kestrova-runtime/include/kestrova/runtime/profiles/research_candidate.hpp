#pragma once

// The records of the research activation queue, kept here so that the table
// of required functions can name them: a checked candidate, who submitted
// it, its queue entry ("candidate.json", keys in the order below) and the
// outcome of processing one entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {

// The answer of everything that needs the profile's research project
// (its active source, its service, its tools) while there is none.
inline constexpr std::string_view kNoAccountProject = "账号工程不存在";

// Why a research candidate waits for activation: an agent run produced it
// (operation: its request folder, holding status.json; review: the run's
// pending review folder), or it comes from an official release.
struct AgentOrigin {
  std::string run_id;
  std::string operation;
  std::optional<std::string> review;
  bool operator==(const AgentOrigin&) const = default;
};
struct OfficialOrigin {
  std::string review;
  bool operator==(const OfficialOrigin&) const = default;
};

using ActivationOrigin = std::variant<AgentOrigin, OfficialOrigin>;

struct ResearchCandidate {
  std::filesystem::path path;  // the candidate's source
  std::string commit;
  std::string baseline;
  core::project_files::FileMap expected;  // the active source's files at the check
  core::project_files::FileMap files;     // the candidate's files at the check
  nlohmann::json next;                    // the new state/active.json
  std::filesystem::path log;
  ActivationOrigin origin;
};

struct QueuedResearchActivation {
  ResearchCandidate candidate;
  std::uint64_t created_ms = 0;
  std::string state;  // "waiting", "ready", "failed" or "needs_integration"
  std::optional<std::string> error;
  std::filesystem::path path;  // its own candidate.json; not stored
};

// The agent tool call that made a request: its thread and run.
struct AgentCallContext {
  std::string thread_id;
  std::string run_id;
};

struct ActivationOutcome {
  enum class Kind : std::uint8_t { waiting, ready, failed };
  Kind kind = Kind::waiting;
  std::string text;  // the reason of failed
  bool operator==(const ActivationOutcome&) const = default;
};

// candidate.json's form, keys in their fixed order, paths as text.
nlohmann::ordered_json to_json(const QueuedResearchActivation& entry);
nlohmann::ordered_json to_json(const ResearchCandidate& candidate);
// Reads an entry (every candidate key required; a missing "error" is null);
// the path is left empty.
core::TextResult<QueuedResearchActivation> queued_from_json(const nlohmann::json& value);

}  // namespace kestrova::runtime
