/*
 * A retry travels through one small state file holding an update id as a JSON string.
 * `retry_update` writes it once the failed build, the pending record and the requested id agree;
 * `take_retry_request` reads and deletes it, so a request is handed out once.
 */
#include "studio/studio_retry.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio::studio_retry {

namespace fs = std::filesystem;

// Answers an id to retry, an empty optional when there is nothing to do, or an error when the
// request could not be read or cleared.
core::TextResult<std::optional<std::string>> take_retry_request(const fs::path& research) {
  const fs::path state = research / "state";
  const fs::path file = state / kRetryRequestFile;
  // 1.
  struct stat metadata {};
  // `lstat` does not follow links, so a dangling link still counts as present and goes on to the
  // reader. Any failure here counts as no request.
  if (::lstat(file.c_str(), &metadata) != 0) return std::nullopt;
  // 2.
  auto text = core::project_files::read_source_file(state, kRetryRequestFile);
  if (!text) return std::unexpected(std::move(text.error()));
  // 3-4. A request that names no update can never be carried out, and would hold every later pass
  // of the watch: it goes aside, kept as it was, and the user can ask for the retry again.
  auto id = base::json::read<std::string>(*text);
  if (!id || !core::project_session::validate_activity_id(*id)) {
    // An error is reported only if the file cannot be moved, and it then tells why the content was
    // refused, not why the move failed.
    if (auto moved = core::set_aside_unreadable(file); !moved) {
      if (!id) return std::unexpected(id.error().text());
      return std::unexpected(core::project_session::validate_activity_id(*id).error());
    }
    return std::nullopt;
  }
  // 5.
  std::error_code error;
  fs::remove(file, error);
  // The id is withheld when the file stays behind, since the next pass would take the same request
  // again. A file already gone is no error for `fs::remove`.
  if (error) return std::unexpected(error.message());
  // 6.
  return std::move(*id);
}

core::TextResult<> retry_update(window::AppHandle& app, runtime::ProfileRuntime& runtime, std::string_view id) {
  // 1.
  if (studio_runtime::studio_source_override(runtime.config())) return std::unexpected(std::string(kRetryDevelopment));
  // 2.
  auto studio = app.state<Studio>();
  const StudioBuildStatus status = studio ? studio->status()->read() : StudioBuildStatus{};
  if (status.phase != "error") return std::unexpected(std::string(kRetryStatusChanged));
  // 3.
  auto lock = runtime::studio_work::lock_work(runtime);
  // The lock is held until the function returns, so the records are read and the request is
  // written under it.
  if (!lock) return std::unexpected(std::move(lock.error()));
  // 4.
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  auto pending = core::project_review::load_pending(paths.research);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // 5.
  const core::Review* found = nullptr;
  for (const core::Review& record : *pending) {
    // A resolved record or one of another kind is passed over even when its id matches. `found`
    // points into `pending`, which must outlive it.
    if (record.id == id && !record.resolved && record.kind == "official") {
      found = &record;
      break;
    }
  }
  if (!found) return std::unexpected(std::string(kRetryUnknownUpdate));
  // 6.
  if ("release:" + found->release.value_or("") != status.revision) {
    // A record with release "abc" needs the status revision "release:abc"; any other revision
    // means the failed build was for something else.
    return std::unexpected(std::string(kRetryTargetChanged));
  }
  // 7.
  return core::write_json_atomically(core::storage_paths::state_dir(paths) / kRetryRequestFile, std::string(id));
}

}  // namespace kestrova::desktop::studio::studio_retry
