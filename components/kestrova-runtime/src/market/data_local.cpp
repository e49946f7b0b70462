/*
 * Opens the data service over the local store and keeps its status in step with the disk.
 * open_service checks the application identity, finds the market folder, and builds the first
 * status from data_index::check_local and the saved sync setting. init wraps it so that callers
 * get a service even when opening fails. Later, refresh repeats the disk check on a live service,
 * and set_auto_sync changes the setting on disk and in memory.
 */
#include "kestrova/runtime/market/data_local.hpp"

#include <variant>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::data_local {

namespace fs = std::filesystem;

namespace {

fs::path data_local_sync_file(const fs::path& application_root) {
  return core::storage_paths::config_dir(application_root) / kSyncSettingsFile;
}

TextResult<bool> data_local_read_auto_sync(const fs::path& application_root) {
  const fs::path path = data_local_sync_file(application_root);
  std::error_code ec;
  (void)fs::status(path, ec);
  // An error from status gives the default, but a file that is there and cannot be opened, read or
  // parsed is reported, so a damaged setting does not silently turn sync on.
  if (ec) return true;  // normally: no file, automatic sync on
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::string(kSyncSettingsUnreadable));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(std::string(kSyncSettingsUnreadable));
  auto flag = base::json::read<bool>(*bytes);
  if (!flag) return std::unexpected(std::string(kSyncSettingsDamaged));
  return *flag;
}

}  // namespace

// Hashing gives the key the digest form that check_local demands. Clients without an endpoint
// share one key, and a different base text gives a different key, under which earlier selections
// are not found.
std::string selection_key(const account::AccountClient& client) {
  const auto* endpoint = std::get_if<std::shared_ptr<const account::ServiceEndpoint>>(&client.service_state());
  if (endpoint != nullptr && *endpoint) return base::sha256_hex((*endpoint)->base_text);
  return base::sha256_hex("unconfigured");
}

TextResult<std::shared_ptr<DataService>> open_service(const fs::path& application_root,
                                                      const account::AccountClient& client, DataSettings settings) {
  // 1-2.
  if (auto identity = core::storage_paths::read_application_identity(application_root, client.root()); !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  auto location = core::storage_paths::read_market_location(application_root, client.root());
  if (!location) return std::unexpected(std::move(location.error()));
  const fs::path market_root(location->path);
  // 3-4.
  std::error_code ec;
  fs::create_directories(market_root / data_store::kObjectsFolder, ec);
  if (ec) return std::unexpected(std::string(kObjectsNotOpened));
  fs::create_directories(market_root / data_store::kDownloadsFolder, ec);
  if (ec) return std::unexpected(std::string(kDownloadsNotOpened));
  // 5-6.
  std::string key = selection_key(client);
  auto status = data_index::check_local(market_root, key);
  if (!status) return std::unexpected(std::move(status.error()));
  // 7. A clean-up that fails is only shown.
  if (auto cleaned = data_index::resume_clean_up(market_root); !cleaned) status->error = std::move(cleaned.error());
  // 8-9.
  status->catalog.reset();
  auto auto_sync = data_local_read_auto_sync(application_root);
  if (!auto_sync) return std::unexpected(std::move(auto_sync.error()));
  status->auto_sync = *auto_sync;
  // 10.
  return std::make_shared<DataService>(application_root, std::move(key), client, std::move(settings),
                                       std::move(*status));
}

std::shared_ptr<DataService> init(const fs::path& application_root, const account::AccountClient& client,
                                  DataSettings settings) {
  const account::AccountClient copy = client;
  // `settings` is passed as a copy because the degraded service below still needs it if opening
  // fails.
  auto opened = open_service(application_root, copy, settings);
  if (opened) return std::move(*opened);
  // Degraded: the failure shown, nothing installed, admission refusing until
  // a refresh succeeds.
  DataServiceStatus status;
  status.error = std::move(opened.error());
  return std::make_shared<DataService>(application_root, selection_key(copy), copy, std::move(settings),
                                       std::move(status));
}

TextResult<> set_auto_sync(DataService& service, bool enabled) {
  // The file is written first, so after a failed write the status still shows the old setting.
  if (auto written = data_store::write_record(data_local_sync_file(service.application_root()), enabled); !written) {
    return written;
  }
  service.with_state([&](DataServiceStatus& status) { status.auto_sync = enabled; });
  return {};
}

// A failed check clears only the readiness and sets the error; the location and installed plans
// stay as last known. A successful one keeps an earlier error unless it brings its own. The phase
// is not touched: move_location, for one, derives it from `initial_ready` afterwards.
TextResult<> refresh(DataService& service) {
  auto root = service.market_root();
  TextResult<DataServiceStatus> checked =
      root ? data_index::check_local(*root, service.selection_key()) : std::unexpected(root.error());
  if (!checked) {
    service.with_state([&](DataServiceStatus& status) {
      status.initial_ready = false;
      status.error = checked.error();
    });
    return std::unexpected(std::move(checked.error()));
  }
  service.with_state([&](DataServiceStatus& status) {
    status.initial_ready = checked->initial_ready;
    status.location = checked->location;
    status.local_daily_date = checked->local_daily_date;
    status.installed = checked->installed;
    if (checked->error) status.error = checked->error;
  });
  return {};
}

}  // namespace kestrova::runtime::data_local
