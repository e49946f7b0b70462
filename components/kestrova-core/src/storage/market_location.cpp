/*
 * Ties an application folder to the folder holding its market data, using identity files in both
 * folders and a location record under the application's config folder. read_market_location is the
 * way in: it validates an existing record, or claims the default folder and registers it when
 * there is none. Claiming must come before registering, since register_market_root validates the
 * market folder's identity again before it writes. Nesting is judged on the keys from
 * validate_data_directory, so each path also has to pass that function's checks.
 */
#include "kestrova/core/storage/market_location.hpp"

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::storage_paths {

namespace fs = std::filesystem;

namespace {

using detail::fail;

TextResult<StorageIdentity> application_identity(const fs::path& application, std::string_view instance) {
  return check_directory_identity(application, kApplicationIdentityFile, kApplicationKind, instance);
}

// Trailing separators are ignored, so "/srv/m" and "/srv/m/" with equal ids count as one entry in
// the roots list.
bool same_location(const MarketLocation& a, const MarketLocation& b) {
  return a.schema_version == b.schema_version && a.application_id == b.application_id &&
         a.storage_id == b.storage_id &&
         detail::without_trailing_separators(fs::path(a.path)) == detail::without_trailing_separators(fs::path(b.path));
}

}  // namespace

// Program must be disjoint from both other folders, in either direction. Market may lie inside
// data only at the default place given by market_data_dir, and data may never lie inside market.
TextResult<> validate_market_data_dir(const fs::path& program, const fs::path& data, const fs::path& market) {
  auto program_key = validate_data_directory(program);
  if (!program_key) return std::unexpected(program_key.error());
  auto data_key = validate_data_directory(data);
  if (!data_key) return std::unexpected(data_key.error());
  auto market_key = validate_data_directory(market);
  if (!market_key) return std::unexpected(market_key.error());
  if (key_starts_with(*program_key, *data_key) || key_starts_with(*data_key, *program_key) ||
      key_starts_with(*program_key, *market_key) || key_starts_with(*market_key, *program_key) ||
      key_starts_with(*data_key, *market_key)) {
    return fail(kFoldersOverlapMessage);
  }
  // The default path is turned into a key as well, because comparing a raw path with a lower-cased
  // canonical key could miss a match.
  if (key_starts_with(*market_key, *data_key)) {
    auto default_key = validate_data_directory(market_data_dir(data));
    if (!default_key) return std::unexpected(default_key.error());
    if (*market_key != *default_key) return fail(kFoldersOverlapMessage);
  }
  return {};
}

// Applies the market and data rule of validate_market_data_dir to an application folder, without a
// program folder. With the application at "/srv/app", a market at "/srv" is refused, one at
// "/srv/other" passes, and one below "/srv/app" passes only if it is the default.
TextResult<> check_market_inside_application(const fs::path& application, const fs::path& market) {
  auto application_key = validate_data_directory(application);
  if (!application_key) return std::unexpected(application_key.error());
  auto market_key = validate_data_directory(market);
  if (!market_key) return std::unexpected(market_key.error());
  if (key_starts_with(*application_key, *market_key)) return fail(kMarketCoversApplicationMessage);
  if (key_starts_with(*market_key, *application_key)) {
    auto default_key = validate_data_directory(market_data_dir(application));
    if (!default_key) return std::unexpected(default_key.error());
    if (*market_key != *default_key) return fail(kMarketCoversApplicationMessage);
  }
  return {};
}

// Goes from the record to the disk: schema version and owner first, then placement, then the
// identity file in the market folder. It only checks and never claims, so a folder without a valid
// identity is an error here.
TextResult<> validate_market_location(const MarketLocation& location, const fs::path& application,
                                      std::string_view application_id, std::string_view instance) {
  if (location.schema_version != 1 || location.application_id != application_id) {
    return fail(kForeignMarketLocationMessage);
  }
  fs::path market(location.path);
  if (auto inside = check_market_inside_application(application, market); !inside) return inside;
  auto identity = check_directory_identity(market, kMarketIdentityFile, kMarketKind, instance);
  if (!identity) return std::unexpected(std::string(kMarketUnavailablePrefix) + identity.error());
  // The folder has an acceptable identity but not the recorded one, so a different market folder
  // now sits at this path.
  if (identity->storage_id != location.storage_id) return fail(kMarketReplacedMessage);
  return {};
}

// Takes the expected application id from the identity on disk, not from the record, so a record
// made for another application cannot vouch for itself.
TextResult<> check_application_identity(const MarketLocation& location, const fs::path& application,
                                        std::string_view instance) {
  auto identity = application_identity(application, instance);
  if (!identity) return std::unexpected(identity.error());
  return validate_market_location(location, application, identity->storage_id, instance);
}

// Placement is checked before the claim, so a refused folder is never claimed. The returned record
// exists only in memory until register_market_root stores it.
TextResult<MarketLocation> claim_market_location(const fs::path& application, const fs::path& market,
                                                 std::string_view instance) {
  auto identity = application_identity(application, instance);
  if (!identity) return std::unexpected(identity.error());
  if (auto inside = check_market_inside_application(application, market); !inside) {
    return std::unexpected(inside.error());
  }
  auto market_identity = claim_directory_identity(market, kMarketIdentityFile, kMarketKind, instance);
  if (!market_identity) return std::unexpected(market_identity.error());
  return MarketLocation{
      .schema_version = 1,
      .application_id = identity->storage_id,
      .storage_id = market_identity->storage_id,
      .path = market.native(),
  };
}

// Validates the location, adds it to the list of known roots and then makes it the current one.
// Calling it again with the same location does not add a second entry.
TextResult<> register_market_root(const MarketLocation& location, const fs::path& application,
                                  std::string_view instance) {
  if (auto checked = check_application_identity(location, application, instance); !checked) return checked;
  fs::path config = config_dir(application);
  fs::path roots_path = config / kMarketRootsFile;
  std::vector<MarketLocation> roots;
  auto has_roots = detail::entry_exists(roots_path);
  if (!has_roots) return std::unexpected(has_roots.error());
  if (*has_roots) {
    auto bytes = project_files::read_source_file(config, kMarketRootsFile);
    if (!bytes) return std::unexpected(bytes.error());
    auto read = read_json_text<std::vector<MarketLocation>>(*bytes);
    // An unreadable list is reported instead of being treated as empty, since the write below
    // would then replace the earlier roots with just this one.
    if (!read) return fail(kDamagedMarketRootsMessage);
    roots = std::move(*read);
  }
  bool listed = false;
  for (const MarketLocation& root : roots) listed = listed || same_location(root, location);
  if (!listed) {
    roots.push_back(location);
    if (auto written = write_json_atomically(roots_path, roots); !written) return written;
  }
  // Written last so that the current location is always in the roots list already. If this write
  // fails, the list has one extra entry, which a retry finds through same_location.
  return write_json_atomically(config / kMarketLocationFile, location);
}

// Reading can write: with no record present, the default folder is claimed and registered. A
// record that is damaged or fails validation gives an error and never falls back to the default.
TextResult<MarketLocation> read_market_location(const fs::path& application, std::string_view instance) {
  auto identity = application_identity(application, instance);
  if (!identity) return std::unexpected(identity.error());
  fs::path config = config_dir(application);
  auto recorded = detail::entry_exists(config / kMarketLocationFile);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    auto bytes = project_files::read_source_file(config, kMarketLocationFile);
    if (!bytes) return std::unexpected(bytes.error());
    auto location = read_json_text<MarketLocation>(*bytes);
    if (!location) return fail(kDamagedMarketLocationMessage);
    if (auto valid = validate_market_location(*location, application, identity->storage_id, instance); !valid) {
      return std::unexpected(valid.error());
    }
    return std::move(*location);
  }
  auto location = claim_market_location(application, market_data_dir(application), instance);
  if (!location) return std::unexpected(location.error());
  if (auto registered = register_market_root(*location, application, instance); !registered) {
    return std::unexpected(registered.error());
  }
  return std::move(*location);
}

}  // namespace kestrova::core::storage_paths
