// The model and provider commands: thin wrappers that hand the leased
// runtime and their arguments to the model configurations, the probe and the
// provider connections, adding no checks of their own. Connecting and
// disconnecting a provider waits on the credential store, so their work runs
// on the worker pool; their arguments and lease are taken on the window
// thread.

#include "commands/registration.hpp"
#include "commands/frame_answers.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/model_refresh.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::desktop::commands {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

// A deletion or a disconnection: null, or {"notice": text} when it went
// through while a stored credential could not be removed. The page shows
// the notice and reloads its list as after any success.
CommandAnswer removal_answer(std::expected<std::optional<std::string>, std::string> outcome) {
  if (!outcome) return frame::failure(std::move(outcome.error()));
  if (!*outcome) return nlohmann::json(nullptr);
  return nlohmann::json{{"notice", std::move(**outcome)}};
}

}  // namespace

void register_model_commands(shell::CommandRegistry& registry) {
  registry.add_sync("save_model", [](CommandCall& call) -> CommandAnswer {
    auto draft = call.record<runtime::ModelDraft>("draft");
    if (!draft) return std::unexpected(draft.error());
    return frame::answer(runtime::models::save_model(call.runtime(), std::move(*draft)));
  });
  registry.add_sync("delete_model", [](CommandCall& call) -> CommandAnswer {
    auto id = call.text("id");
    if (!id) return std::unexpected(id.error());
    auto version = call.text("version");
    if (!version) return std::unexpected(version.error());
    return removal_answer(runtime::models::delete_model(call.runtime(), *id, *version));
  });
  registry.add_sync("cancel_model_test", [](CommandCall& call) -> CommandAnswer {
    auto id = call.text("id");
    if (!id) return std::unexpected(id.error());
    return frame::answer(runtime::model_probe::cancel_test(call.runtime(), *id));
  });
  registry.add_sync("model_test_status", [](CommandCall& call) -> CommandAnswer {
    auto id = call.text("id");
    if (!id) return std::unexpected(id.error());
    return frame::answer(runtime::model_probe::test_status(call.runtime(), *id));
  });
  registry.add_sync("refresh_model_selection", [](CommandCall& call) -> CommandAnswer {
    auto selection = call.record<core::ModelSelection>("selection");
    if (!selection) return std::unexpected(selection.error());
    return frame::answer(runtime::model_refresh::refresh_selection(call.runtime(), *selection));
  });
  registry.add_worker("connect_provider", [](CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
    auto provider = call.text("provider");
    if (!provider) return std::unexpected(provider.error());
    auto service = call.text("service");
    if (!service) return std::unexpected(service.error());
    auto revision = call.optional_text("revision");
    if (!revision) return std::unexpected(revision.error());
    auto key = call.text("key");
    if (!key) return std::unexpected(key.error());
    auto test_id = call.optional_text("testId");
    if (!test_id) return std::unexpected(test_id.error());
    return [runtime = call.lease().shared_runtime(), provider = std::move(*provider), service = std::move(*service),
            revision = std::move(*revision), key = std::move(*key), test_id = std::move(*test_id)]() mutable {
      std::optional<std::string_view> revision_view;
      if (revision) revision_view = *revision;
      return frame::answer(runtime::provider_connections::connect_provider(
          runtime, provider, service, revision_view, std::move(key), std::move(test_id)));
    };
  });
  registry.add_worker("disconnect_provider", [](CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
    auto provider = call.text("provider");
    if (!provider) return std::unexpected(provider.error());
    return [runtime = call.lease().shared_runtime(), provider = std::move(*provider)] {
      return removal_answer(runtime::provider_connections::disconnect_provider(runtime, provider));
    };
  });
}

}  // namespace kestrova::desktop::commands
