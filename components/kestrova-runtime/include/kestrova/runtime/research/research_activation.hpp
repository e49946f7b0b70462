#pragma once

// Activation of a checked research candidate: the library is frozen and
// backed up by the research service, migrated and checked with the
// candidate's Python, the account branch and the active source move to the
// candidate, and the service starts again on it. The record
// "state/database-activation.json" of the research folder exists from just
// before the first change until the activation is finished or rolled back;
// it lets recover finish or undo an activation cut off by a failure, a crash
// or a shutdown.
//
// Everything here blocks (the service requests and the library commands
// included): call it on a worker. activate holds the studio work lock for
// its whole length; recover takes no lock of its own. Lock order: studio
// work, the research service's start lock, the environment lock.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_activation {

using core::TextResult;

inline constexpr std::string_view kRecordFile = "state/database-activation.json";
inline constexpr std::string_view kMarkerFile = "maintenance.json";
inline constexpr std::string_view kBaselineMoved = "检查期间基线已改变，候选保留";
inline constexpr std::string_view kSourceChanged = "检查期间当前源码发生变化，候选保留，请整合后重试";
inline constexpr std::string_view kRecoveryUnfinished = "；恢复尚未完成：";
inline constexpr std::string_view kNoRecoverySource = "恢复源码路径缺失";
inline constexpr std::string_view kNoRecoveryBaseline = "恢复基线缺失";
inline constexpr std::string_view kPathNotText = "研究路径不能写成文本，候选保留";

// How a failed activation ended: before its record was written (nothing of
// the project or the library was changed), or in its steps, which were then
// rolled back (or not, the text says so).
enum class FailureStage { before_record, steps };

struct ActivationFailure {
  FailureStage stage;
  std::string text;
};

// The candidate as activate takes it.
struct Candidate {
  std::filesystem::path source;        // the directory of the candidate's source
  std::string commit;                  // its commit in the account repository
  std::string baseline;                // the account commit it was built on
  core::project_files::FileMap expected;  // the active source's files when it was checked
  nlohmann::json next;                 // the new state/active.json
  std::filesystem::path log;           // the log of the migration and check commands
};

// Activates `candidate`; a failed step is rolled back by recover.
std::expected<void, ActivationFailure> activate(ProfileRuntime& runtime, const Candidate& candidate);

// What the steps work on.
struct StepContext {
  ProfileRuntime& runtime;
  const Candidate& candidate;
  nlohmann::json record;
  std::filesystem::path record_path;
  std::filesystem::path python;   // the candidate environment's interpreter
  std::filesystem::path library;  // the research library folder
  core::ProjectRepository repository;
  std::filesystem::path research;  // the research folder
  std::filesystem::path source;    // the active source directory
};

// The steps of an activation after its record is written: freeze, backup,
// backup_ready, stop, migrate, check, the git switch, start, health, page,
// committed. The first failure ends them with its text.
TextResult<> run_activation_steps(StepContext& context);

// Finishes or rolls back the activation the record describes; nothing
// without a record. A failure leaves the record for the next attempt.
TextResult<> recover(ProfileRuntime& runtime);

// Removes the maintenance marker of `library`, then the record of
// `research`; a file that is not there is skipped.
TextResult<> finish(const std::filesystem::path& research, const std::filesystem::path& library);

// "activation.sqlite" in the profile's own folder of backups/research, that
// folder created.
TextResult<std::filesystem::path> backup_path(ProfileRuntime& runtime);

}  // namespace kestrova::runtime::research_activation
