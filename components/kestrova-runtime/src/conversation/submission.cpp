/*
 * Turns the model choice of a composer request into the ModelProfile for its run and checks the
 * attachments against that model. Without a selection the start-up model is used; otherwise
 * resolve_selection matches id, version and options against the current list. Both resolve_profile
 * overloads end in resolve_profile_checking and differ only in where the attachments come from.
 * redact_selected_key is a separate step that takes the chosen model's credential values out of
 * the prompt.
 */
#include "kestrova/runtime/conversation/submission.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/secret_text.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::submission {

namespace {

bool submission_is_environment(const core::ModelSelection& selection) {
  return selection.config_id == models::kEnvironmentId;
}

// The request's listed attachments, of its draft (or the follow-up inputs
// `stored` in its place) and of the run it retries, against what the model
// takes.
TextResult<> submission_check_attachments(ProfileRuntime& runtime, const core::ComposerRequest& request,
                                          bool image_input, const std::vector<core::DraftAttachment>* stored) {
  if (request.attachments.empty()) return {};
  return runtime.with_store([&](core::Store& store) -> TextResult<> {
    // The follow-up inputs are copied, so appending to `loaded` below leaves the caller's vector
    // alone.
    auto loaded = stored != nullptr ? core::StoreResult<std::vector<core::DraftAttachment>>(*stored)
                                    : core::draft_attachments(store, core::draft_key_of(request));
    if (!loaded) return std::unexpected(loaded.error().display());
    // A retry may list attachments that belong to the earlier run and not to the draft, so both
    // sets are searched.
    if (request.retry_of) {
      auto retried = core::run_attachments(store, *request.retry_of);
      if (!retried) return std::unexpected(retried.error().display());
      loaded->insert(loaded->end(), std::make_move_iterator(retried->begin()),
                     std::make_move_iterator(retried->end()));
    }
    for (const core::DraftAttachment& attachment : *loaded) {
      // Only listed attachments are judged: an image left in the draft but not listed does not
      // block a text-only model.
      if (std::ranges::find(request.attachments, attachment.id) == request.attachments.end()) continue;
      // An image depends on the model alone; other kinds except "selection" depend on
      // managed_python alone.
      if (attachment.kind == "image") {
        if (!image_input) return std::unexpected(std::string(kNoImageInput));
      } else if (attachment.kind != "selection" && !runtime.config().managed_python) {
        return std::unexpected(std::string(kNeedsEnvironment));
      }
    }
    return {};
  });
}

}  // namespace

// The version field holds the start-up model's key here. Callers pick the error for nullopt, such
// as kNoModel or kStartupGone.
std::optional<core::ModelProfile> startup_profile(const ProfileRuntime& runtime) {
  const auto& startup = runtime.startup_model();
  if (!startup) return std::nullopt;
  return core::ModelProfile{
      .model = startup->model,
      .provider = startup->owner,
      .base_url = startup->base_url,
      .reasoning_effort = startup->reasoning_effort,
      .version = startup->key,
  };
}

// Without a selection, or with the environment entry, no stored model version is looked up and the
// prompt stays as it is. If the version or its key cannot be loaded, the call fails, so the prompt
// does not go on unredacted.
TextResult<> redact_selected_key(ProfileRuntime& runtime, core::ComposerRequest& request) {
  if (!request.selection || submission_is_environment(*request.selection)) return {};
  auto stored = runtime.with_store([&](core::Store& store) {
    return core::model_catalog::load_model_version(store, request.selection->config_id, request.selection->version);
  });
  if (!stored) return std::unexpected(stored.error().display());
  // Read outside the store mutex: the credential store may take its time.
  auto secret = models::load_model_with_key(runtime, stored->config, std::nullopt);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // The stored text may be a record with extra header values; each of its
  // values is as secret as the key.
  const Credentials credentials = model_credentials::decode(*secret);
  // The raw text is no longer needed once decoded; `credentials` still holds the values for the
  // next step.
  base::wipe(*secret);
  request.prompt = redact_known_values(credentials, request.prompt);
  return {};
}

// Id, version and options are tested in that order, so a model that was changed reports
// kModelUpdated even if the chosen effort has vanished as well.
TextResult<ModelListEntry> resolve_selection(ProfileRuntime& runtime, const core::ModelSelection& selection) {
  auto entries = models::list_model_configs(runtime);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto found = std::ranges::find(*entries, selection.config_id, &ModelListEntry::id);
  if (found == entries->end()) return std::unexpected(std::string(kModelDeleted));
  if (found->version != selection.version) return std::unexpected(std::string(kModelUpdated));
  // A selection without an effort passes whatever the model offers; an effort has to be in the
  // model's list.
  const bool effort_offered =
      !selection.effort || std::ranges::find(found->efforts, *selection.effort) != found->efforts.end();
  if (!effort_offered || (selection.fast && !found->fast)) return std::unexpected(std::string(kOptionsNotOffered));
  return std::move(*found);
}

namespace {

// A null `stored` makes the attachment check load the request's draft; otherwise the given list
// replaces it.
TextResult<core::ModelProfile> resolve_profile_checking(ProfileRuntime& runtime, const core::ComposerRequest& request,
                                                        const std::vector<core::DraftAttachment>* stored) {
  if (!request.selection) {
    // The start-up entry's own image flag is off, as the selection path sees it.
    auto profile = startup_profile(runtime);
    if (!profile) return std::unexpected(std::string(kNoModel));
    if (auto checked = submission_check_attachments(runtime, request, false, stored); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::move(*profile);
  }
  auto entry = resolve_selection(runtime, *request.selection);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto checked = submission_check_attachments(runtime, request, entry->image, stored); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (entry->id == models::kEnvironmentId) {
    // The model list and the start-up model are read in separate steps, so a listed environment
    // entry does not prove that the start-up model is there.
    auto profile = startup_profile(runtime);
    if (!profile) return std::unexpected(std::string(kStartupGone));
    return std::move(*profile);
  }
  return core::ModelProfile{
      .model = entry->model,
      .provider = "kestrova",
      .base_url = entry->base_url,
      .reasoning_effort = request.selection->effort.value_or(""),
      .version = entry->version,
  };
}

}  // namespace

TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::ComposerRequest& request) {
  return resolve_profile_checking(runtime, request, nullptr);
}

// The address is never null, so even an empty list keeps the draft from being read.
TextResult<core::ModelProfile> resolve_profile(ProfileRuntime& runtime, const core::ComposerRequest& request,
                                               const std::vector<core::DraftAttachment>& stored) {
  return resolve_profile_checking(runtime, request, &stored);
}

}  // namespace kestrova::runtime::submission
