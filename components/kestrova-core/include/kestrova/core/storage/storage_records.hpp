#pragma once

// The records of the data root's own files: the storage identity of a root, the market-data
// location, and the record of a cache directory. All three are strict (an unknown key is refused),
// every key is required and null is refused for all of them; files hold them in the indented form.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core {

// The identity of a data root: config/storage.json of the application root (kind "application"),
// storage.json at the top of a market-data folder (kind "market").
struct StorageIdentity {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string kind;
  std::string instance;
  std::string storage_id;  // a random v4 UUID, fixed when the root is claimed
};

// Where the market data of an application root lives: config/market.json (the current one) and
// config/market-roots.json (every one registered, as a list).
struct MarketLocation {
  std::uint32_t schema_version = 0;
  std::string application_id;  // storage_id of the application root
  std::string storage_id;      // storage_id of the market folder
  std::string path;            // the folder as given, not normalised; must be UTF-8 to be written
};

// The record of one cache directory, beside it as "." + name + ".cache.json".
struct Record {
  std::uint32_t schema = 0;
  std::string identity;
  std::uint64_t last_used_ms = 0;
  bool ephemeral = false;
};

inline constexpr std::string_view kInvalidPathTextMessage = "path contains invalid UTF-8 characters";

template <>
struct JsonWriteCheck<MarketLocation> {
  static TextResult<> check(const MarketLocation& location);
};

template <>
struct JsonWriteCheck<std::vector<MarketLocation>> {
  static TextResult<> check(const std::vector<MarketLocation>& locations);
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::StorageIdentity> {
  using T = kestrova::core::StorageIdentity;
  static constexpr std::string_view name = "StorageIdentity";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version), field("product", &T::product), field("kind", &T::kind),
      field("instance", &T::instance), field("storage_id", &T::storage_id),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::MarketLocation> {
  using T = kestrova::core::MarketLocation;
  static constexpr std::string_view name = "MarketLocation";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version), field("application_id", &T::application_id),
      field("storage_id", &T::storage_id), field("path", &T::path),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Record> {
  using T = kestrova::core::Record;
  static constexpr std::string_view name = "Record";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema), field("identity", &T::identity), field("last_used_ms", &T::last_used_ms),
      field("ephemeral", &T::ephemeral),
  };
};
