// The provider catalog, the hosted model catalog and the model list.
//
// `list_provider_catalog` answers the runtime's catalog; with `refresh` it
// first runs the catalog refresh against the account service, whose outcome
// replaces the runtime's catalog only when it brought a new catalog that the
// stored provider connections agree with. `refresh_managed_models` downloads
// the account's hosted model catalog (one GET, 5 s, at most 65,536 bytes)
// and stores it; every failure is silent. `list_models` lists the model
// configurations on a worker, after bringing the hosted heads in line.
//
// The two refreshes are serialised per runtime by asynchronous locks of
// their own, held across the network wait; a listing without refresh takes
// only the catalog's own lock.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "commands/body_answers.hpp"
#include "commands/catalog_commands.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/runtime/gateway/provider_catalog.hpp"
#include "kestrova/runtime/gateway/catalog_remote.hpp"
#include "kestrova/runtime/models/managed_models.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

// The refresh locks of one runtime.
struct CatalogCommandLocks {
  base::AsyncMutex catalog_refresh;
  base::AsyncMutex managed_refresh;
};

// The locks by runtime; an entry goes with its runtime.
class CatalogLockTable {
 public:
  std::shared_ptr<CatalogCommandLocks> of(const std::shared_ptr<runtime::ProfileRuntime>& runtime) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.owner.expired() ? entries_.erase(it) : std::next(it);
    }
    auto& entry = entries_[runtime.get()];
    if (!entry.locks) entry = Entry{runtime, std::make_shared<CatalogCommandLocks>()};
    return entry.locks;
  }

 private:
  struct Entry {
    std::weak_ptr<runtime::ProfileRuntime> owner;
    std::shared_ptr<CatalogCommandLocks> locks;
  };
  std::mutex mutex_;
  std::map<const runtime::ProfileRuntime*, Entry> entries_;
};

std::shared_ptr<CatalogCommandLocks> catalog_commands_locks(const std::shared_ptr<runtime::ProfileRuntime>& runtime) {
  static CatalogLockTable table;
  return table.of(runtime);
}

// The folder the provider catalog files live in: the data root.
std::filesystem::path catalog_commands_data_root(CommandCall& call) {
  auto profiles = call.app().state<runtime::RuntimeProfiles>();
  return profiles ? profiles->base().profile_dir : std::filesystem::path();
}

asio::awaitable<CommandAnswer> catalog_commands_list_providers(CommandCall& call) {
  auto refresh = call.flag("refresh");
  if (!refresh) co_return std::unexpected(refresh.error());
  auto runtime = call.lease().shared_runtime();
  if (*refresh && call.account()) {
    auto desktop = call.app().state<shell::DesktopRuntime>();
    auto locks = catalog_commands_locks(runtime);
    auto guard = co_await locks->catalog_refresh.lock();
    if (desktop) {
      // Nothing of the refresh reaches the answer: a failure or a refused
      // reconcile leaves the catalog in use as it was.
      auto source = runtime::account::catalog_source(*call.account(), desktop->workers());
      const std::filesystem::path data_root = catalog_commands_data_root(call);
      auto refreshed = co_await runtime::catalog_remote::refresh(*source, data_root);
      if (refreshed.authoritative) (void)runtime::catalog_remote::adopt(*runtime, refreshed);
    }
  }
  auto providers = runtime::provider_catalog::cached(*runtime);
  if (!providers) co_return frame::failure(std::move(providers.error()));
  co_return runtime::provider_catalog::front_end_form(*providers);
}

}  // namespace

std::optional<std::string> download_hosted_catalog(const runtime::account::AccountClient& client) {
  auto endpoint = client.service();
  if (!endpoint) return std::nullopt;
  auto url = runtime::account_http::resolve(**endpoint, "model/catalog");
  if (!url) return std::nullopt;
  runtime::account_http::HttpClient::Request request;
  request.method = runtime::account_http::Method::get;
  request.url = std::move(*url);
  request.total = kHostedCatalogLimit;
  request.body_limit = kHostedCatalogBytes;
  auto reply = (*endpoint)->http->perform(request);
  if (!reply) return std::nullopt;
  if (reply->status < 200 || reply->status > 299) return std::nullopt;
  if (reply->body.size() > kHostedCatalogBytes) return std::nullopt;
  return std::move(reply->body);
}

namespace {

asio::awaitable<CommandAnswer> catalog_commands_refresh_managed(CommandCall& call) {
  auto runtime = call.lease().shared_runtime();
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!call.account() || !desktop) co_return nlohmann::json(nullptr);
  auto locks = catalog_commands_locks(runtime);
  auto guard = co_await locks->managed_refresh.lock();
  // The work is named before it is awaited: a temporary closure in the
  // awaited expression is not kept safely across the suspension.
  auto download = [client = *call.account()] { return download_hosted_catalog(client); };
  std::optional<std::string> body;
  try {
    body = co_await desktop->workers().run_blocking(std::move(download));
  } catch (...) {
    body.reset();
  }
  if (!body) co_return nlohmann::json(nullptr);
  auto models = runtime::managed_models::parse_catalog(*body);
  if (!models) co_return nlohmann::json(nullptr);
  auto store_models = [runtime, models = std::move(*models)] {
    return runtime->with_store([&](core::Store& store) { return runtime::managed_models::refresh(store, models); });
  };
  std::expected<bool, std::string> changed = false;
  try {
    changed = co_await desktop->workers().run_blocking(std::move(store_models));
  } catch (...) {
    changed = false;
  }
  if (changed && *changed) {
    runtime::message_predictions::clear_all(*runtime);
    runtime->publish_revision();
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandAnswer> catalog_commands_list_models(CommandCall& call) {
  auto work = [runtime = call.lease().shared_runtime()]() -> CommandAnswer {
    if (auto applied = runtime::managed_models::apply_catalog(*runtime); !applied) {
      return frame::failure(std::move(applied.error()));
    }
    return frame::answer(runtime::models::list_model_configs(*runtime));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

}  // namespace

void register_catalog_commands(shell::CommandRegistry& registry) {
  registry.add_async("list_provider_catalog", catalog_commands_list_providers);
  registry.add_async("refresh_managed_models", catalog_commands_refresh_managed);
  registry.add_async("list_models", catalog_commands_list_models);
}

}  // namespace kestrova::desktop::commands
