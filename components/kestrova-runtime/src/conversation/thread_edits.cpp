/*
 * Finds the model for editing an existing run. restore_selection fetches the selection the run was
 * submitted with and passes it through refresh_selection; resolve_profile turns a selection into a
 * ModelProfile, or reuses the run's own profile when there is none.
 */
#include "kestrova/runtime/conversation/thread_edits.hpp"

#include <algorithm>

#include "kestrova/core/catalog.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/models/model_refresh.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::thread_edits {

TextResult<std::optional<core::ModelSelection>> restore_selection(ProfileRuntime& runtime, std::string_view run_id) {
  auto stored = runtime.with_store(
      [&](core::Store& store) { return core::submission_for_run(store.connection(), run_id); });
  if (!stored) return std::unexpected(stored.error().display());
  // A run without a stored selection is no error: nullopt makes resolve_profile fall back to that
  // run's profile.
  if (!*stored) return std::optional<core::ModelSelection>();
  auto refreshed = model_refresh::refresh_selection(runtime, **stored);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return std::optional<core::ModelSelection>(std::move(*refreshed));
}

TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::EditRequest& request,
                                               const std::optional<core::ModelSelection>& selection) {
  if (!selection) {
    auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, request.run_id); });
    if (!run) return std::unexpected(run.error().display());
    return run->profile;
  }
  auto entry = submission::resolve_selection(runtime, *selection);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Attachments are loaded only for a model without image input, since images are all this check
  // looks for; a single one refuses the edit.
  if (!entry->image) {
    auto attachments =
        runtime.with_store([&](core::Store& store) { return core::run_attachments(store, request.run_id); });
    if (!attachments) return std::unexpected(attachments.error().display());
    if (std::any_of(attachments->begin(), attachments->end(),
                    [](const core::DraftAttachment& attachment) { return attachment.kind == "image"; })) {
      return std::unexpected(std::string(kNoImageInput));
    }
  }
  // A configured model's profile comes from its current list entry, the environment entry's from
  // the start-up model, which is read separately and so has its own error.
  if (entry->id != models::kEnvironmentId) {
    return core::ModelProfile{
        .model = entry->model,
        .provider = "kestrova",
        .base_url = entry->base_url,
        .reasoning_effort = selection->effort.value_or(""),
        .version = entry->version,
    };
  }
  auto startup = submission::startup_profile(runtime);
  if (!startup) return std::unexpected(std::string(submission::kStartupGone));
  return std::move(*startup);
}

}  // namespace kestrova::runtime::thread_edits
