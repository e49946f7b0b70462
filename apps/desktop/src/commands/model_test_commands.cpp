// The commands that start a model test: of a configuration draft, and of a
// provider service of the catalog with the typed key. Both answer the test's
// record at once; the probe runs on as a task of the runtime. A draft without
// a typed key reads the stored one from the credential store, so the start
// runs on the worker pool.

#include <boost/asio/awaitable.hpp>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

asio::awaitable<CommandAnswer> model_test_commands_test_model(CommandCall& call) {
  auto draft = call.record<runtime::ModelDraft>("draft");
  if (!draft) co_return std::unexpected(draft.error());
  auto work = [runtime = call.lease().shared_runtime(), draft = std::move(*draft)]() mutable {
    return frame::answer(runtime::model_probe::test_model(runtime, std::move(draft)));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

asio::awaitable<CommandAnswer> model_test_commands_test_provider(CommandCall& call) {
  auto provider = call.text("provider");
  if (!provider) co_return std::unexpected(provider.error());
  auto service = call.text("service");
  if (!service) co_return std::unexpected(service.error());
  auto revision = call.text("revision");
  if (!revision) co_return std::unexpected(revision.error());
  auto key = call.text("key");
  if (!key) co_return std::unexpected(key.error());
  auto work = [runtime = call.lease().shared_runtime(), provider = std::move(*provider), service = std::move(*service),
               revision = std::move(*revision), key = std::move(*key)]() mutable {
    return frame::answer(runtime::provider_connections::test_provider(runtime, provider, service,
                                                                    std::string_view(revision), std::move(key)));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

}  // namespace

void register_model_test_commands(shell::CommandRegistry& registry) {
  registry.add_async("test_model", model_test_commands_test_model);
  registry.add_async("test_provider", model_test_commands_test_provider);
}

}  // namespace kestrova::desktop::commands
