#pragma once

// The work areas of conversation threads in the profile's research project,
// and the session steps at the start and the end of every turn.
//
// A thread's work area is "worktrees/<short thread>" under the research root:
// its record work.json and "source", a detached work tree of the project
// repository at the record's base commit, which refs/work/<thread id>/base
// pins. Each run gets a results folder "worktrees/outputs/<short run>".
//
// Everything here that changes the project, its work areas or its state
// files holds the runtime's studio work lock (profiles/studio_work.hpp).
// A work preparation holds that lock and then the store for its whole
// length, git included, so nothing it calls may take the store again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"

namespace kestrova::runtime::studio_repair {
struct PageFailure;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_work {

inline constexpr std::string_view kRunEnded = "执行已结束或正在取消，不能准备工程";
inline constexpr std::string_view kProjectNotInitialised = "研究工程尚未初始化";
inline constexpr std::string_view kProjectUnavailable = "研究工程不可用";
inline constexpr std::string_view kBindingChanged = "工程绑定已改变，原工作区已保留，请在新对话开展工程工作";
inline constexpr std::string_view kWorkFile = "work.json";
inline constexpr std::string_view kWorkTree = "source";

// The record of a thread's work area, work.json; fields in this order.
struct Work {
  std::string source;       // the research source the area is bound to
  std::string base_commit;  // the account head when the record was made
  std::string run_id;       // the run that last prepared the area
  std::uint64_t last_activity_ms = 0;  // 0: never handed to a run yet

  // last_activity_ms becomes now.
  void touch();

  bool operator==(const Work&) const = default;
};

// Milliseconds since the Unix epoch, 0 for a clock before it.
std::uint64_t now_ms();

// The results folder of a run: "worktrees/outputs/<short run>" under the
// profile's research root (resolved, not created).
core::TextResult<std::filesystem::path> run_results_dir(const std::filesystem::path& profile_dir,
                                                        std::string_view run_id);

// Gets the work area of the run's thread ready for the run and answers
// {base_commit, project, results} (keys in that order). Takes the studio
// work lock, then the store, and holds both to its end; the caller holds
// neither.
core::TextResult<nlohmann::json> prepare_work(ProfileRuntime& runtime, const core::Run& run);

// prepare_work for the run with this id, loaded under the store lock alone
// first ("执行记录不存在" when there is none).
core::TextResult<nlohmann::json> load_work_for_run(ProfileRuntime& runtime, std::string_view run_id);

// Before a run's turn: prunes its thread's session (studio_retention) now,
// leaving the run itself out of the in-use check. Under the studio work lock.
core::TextResult<> prune_sessions_now(ProfileRuntime& runtime, const core::Run& run);

// After a run's turn: clears the session's active mark when it is this run,
// moving its last activity to now; anything else writes nothing. Under the
// studio work lock.
core::TextResult<> touch_session(ProfileRuntime& runtime, const core::Run& run);

// Repair materials: the versions of a pending review as plain file trees,
// staged under "pending/repair-materials/<m>" before a repair is submitted,
// recorded in the review's materials.json, and copied into the run's results
// folder under "recovery" before every turn of the repair run.
inline constexpr std::string_view kMaterialsFile = "materials.json";
inline constexpr std::string_view kMaterialsRoot = "pending/repair-materials";
inline constexpr std::string_view kPreflightErrorFile = "state/repair-preflight-error.json";
inline constexpr std::string_view kRecoveryFolder = "recovery";
inline constexpr std::string_view kPreflightFailed = "修复材料尚未准备成功，请先在更新设置中重试；没有启动 Agent。";
inline constexpr std::string_view kReviewChanged = "保留改动已改变";
inline constexpr std::string_view kNotForAgent = "此更新问题应由客户端重试，不需要 Agent 修改代码";
inline constexpr std::string_view kReviewSettled = "改动已处理，请查看当前工程";
inline constexpr std::string_view kMaterialsMissing = "修复材料尚未准备，请从更新设置重新发起处理。";
inline constexpr std::string_view kMaterialsChanged = "修复材料已改变，请从更新设置重新准备。";
inline constexpr std::string_view kMaterialsMismatch = "修复材料校验失败。";

// materials.json; fields in this order.
struct Materials {
  std::string directory;  // the staged folder, a full path
  std::string ours;
  std::string theirs;
  std::optional<std::string> candidate;  // written null when absent
  core::project_files::FileMap files;    // of the whole staged folder

  bool operator==(const Materials&) const = default;
};

// Before a repair is submitted: checks the project (managed git, the account
// branch, the active source and its size) and, for a failure of a pending
// source, stages its materials. Under the studio work lock; the caller holds
// the repair lock. Any failure is written (redacted, with the failure's id)
// to state/repair-preflight-error.json and answered kPreflightFailed.
core::TextResult<> preflight_repair(ProfileRuntime& runtime, const studio_repair::PageFailure& failure);

// Before every turn of a run that repairs a pending source: checks the
// staged materials against the review and their file map, and copies them
// into the run's "recovery" folder, which holds exactly them afterwards.
// Any other run passes at once. The caller holds no studio lock nor the store.
core::TextResult<> prepare_repair_materials(ProfileRuntime& runtime, const core::Run& run);

}  // namespace kestrova::runtime::studio_work

template <>
struct kestrova::base::json::Describe<kestrova::runtime::studio_work::Materials> {
  using T = kestrova::runtime::studio_work::Materials;
  static constexpr std::string_view name = "Materials";
  static constexpr auto fields = std::tuple{
      field("directory", &T::directory),
      field("ours", &T::ours),
      field("theirs", &T::theirs),
      field("candidate", &T::candidate),
      field("files", &T::files),
  };
};

template <>
struct kestrova::core::JsonWriteCheck<kestrova::runtime::studio_work::Materials> {
  static TextResult<> check(const kestrova::runtime::studio_work::Materials& materials) {
    if (!base::is_valid_utf8(materials.directory)) return std::unexpected(std::string(kInvalidPathTextMessage));
    return {};
  }
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::studio_work::Work> {
  using T = kestrova::runtime::studio_work::Work;
  static constexpr std::string_view name = "Work";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("base_commit", &T::base_commit),
      field("run_id", &T::run_id),
      field("last_activity_ms", &T::last_activity_ms),
  };
};

template <>
struct kestrova::core::JsonWriteCheck<kestrova::runtime::studio_work::Work> {
  static TextResult<> check(const kestrova::runtime::studio_work::Work& work) {
    if (!base::is_valid_utf8(work.source)) return std::unexpected(std::string(kInvalidPathTextMessage));
    return {};
  }
};
