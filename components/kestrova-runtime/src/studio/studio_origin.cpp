/*
 * Records which agent runs led to the current research source, pins the commits of reviews, and
 * then marks the queued activation as ready. For an agent candidate, the history stored under the
 * digest of the expected files is carried over to the digest of the files now on disk, with the
 * run added. Other candidates only have their review pinned. The queue is touched only after this
 * has succeeded, and the new revision is published last.
 */
#include "kestrova/runtime/studio/studio_origin.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_queue.hpp"

namespace kestrova::runtime::studio_origin {

namespace fs = std::filesystem;
using core::TextResult;

namespace {

// Accepts exactly 64 hexadecimal digits of either case. load_origin turns the digest into a file
// name, so this also keeps separators and dots out of it.
bool origin_digest_valid(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Pins the commits that the review folder records under refs/pending/<id>/.
// The record must be the folder's own.
TextResult<> origin_pin_review(ProfileRuntime& runtime, const fs::path& folder) {
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  const fs::path research = core::storage_paths::research_dir(runtime.config().profile_dir);
  auto review = core::project_review::read_source_state(folder);
  if (!review) return std::unexpected(std::move(review.error()));
  auto own = core::project_review::pending_dir(*review, research);
  if (!own) return std::unexpected(std::move(own.error()));
  // The comparison is purely textual: a/./b equals a/b, but links are not resolved and a trailing
  // separator makes a difference.
  if (own->lexically_normal() != folder.lexically_normal()) {
    return std::unexpected(std::string(core::project_review::kForeignReviewMessage));
  }
  return core::project_review::store_review_refs(*review, *repository, research);
}

// Steps 1 to 9 for an agent candidate.
TextResult<> origin_record_agent(ProfileRuntime& runtime, const QueuedResearchActivation& queued,
                                 const AgentOrigin& agent) {
  const auto source = studio_context::active_research_source(runtime);
  if (!source) return std::unexpected(std::string(kNoAccountProject));
  auto files = core::project_files::snapshot_directory(*source);
  if (!files) return std::unexpected(std::move(files.error()));
  auto text = canonical_source_text(*source);
  if (!text) return std::unexpected(std::move(text.error()));

  // Read under one digest and stored under another; if the expected and current file maps are
  // equal, the same file is rewritten.
  Origin origin = load_origin(runtime, core::project_files::file_map_digest(queued.candidate.expected));
  // Runs count for one source folder only, so a history that names a different folder starts again
  // empty.
  if (origin.source != *text) origin.runs.clear();
  origin.source = std::move(*text);
  // Erasing first keeps each run listed once with the latest at the end: [a, b, c] with run a
  // becomes [b, c, a].
  std::erase(origin.runs, agent.run_id);
  origin.runs.push_back(agent.run_id);

  const fs::path folder = origins_dir(runtime);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  const fs::path target = folder / (core::project_files::file_map_digest(*files) + ".json");
  // Written before the review is pinned. If pinning then fails, the file remains, and repeating
  // the step adds no second copy of the run.
  if (auto written = core::write_json_atomically(target, origin); !written) return written;

  if (agent.review) return origin_pin_review(runtime, fs::path(*agent.review));
  return {};
}

}  // namespace

fs::path origins_dir(const ProfileRuntime& runtime) {
  return core::storage_paths::research_dir(runtime.config().profile_dir) / "state" / "origins";
}

// A malformed digest, an absent or unreadable file and undecodable content all give an empty
// Origin, so callers start a new history and see no error.
Origin load_origin(const ProfileRuntime& runtime, std::string_view digest) {
  if (!origin_digest_valid(digest)) return {};
  auto bytes = core::project_files::read_source_file(origins_dir(runtime), std::string(digest) + ".json");
  if (!bytes) return {};
  auto origin = base::json::read<Origin>(*bytes);
  if (!origin) return {};
  return std::move(*origin);
}

// Requires an existing folder, because links are resolved on disk. Bytes that are not UTF-8 are
// replaced, so the result serves for comparison and may not open the folder again.
TextResult<std::string> canonical_source_text(const fs::path& folder) {
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  return base::lossy_utf8(canonical.native());
}

TextResult<ActivationOutcome> record_origin(ProfileRuntime& runtime, QueuedResearchActivation queued) {
  const TextResult<> recorded = std::visit(
      [&](const auto& origin) -> TextResult<> {
        using Kind = std::decay_t<decltype(origin)>;
        if constexpr (std::is_same_v<Kind, AgentOrigin>) {
          return origin_record_agent(runtime, queued, origin);
        } else {
          // Takes every alternative other than AgentOrigin, so a type added to the variant needs a
          // review member to compile here.
          return origin_pin_review(runtime, fs::path(origin.review));
        }
      },
      queued.candidate.origin);
  if (!recorded) return std::unexpected(recorded.error());

  // Set before both writes so that the status and the entry carry the same state; the revision is
  // published only if both succeed.
  queued.state = "ready";
  if (auto status = research_queue::write_status(queued); !status) return std::unexpected(std::move(status.error()));
  if (auto written = research_queue::write_entry(queued); !written) return std::unexpected(std::move(written.error()));
  runtime.publish_revision();
  return ActivationOutcome{ActivationOutcome::Kind::ready, {}};
}

}  // namespace kestrova::runtime::studio_origin
