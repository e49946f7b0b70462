#pragma once

// The uninstall's recovery record ".kestrova-uninstall.json" in the program folder: the state of an
// uninstall, saved before anything is removed and after each step that must not be repeated, so
// that a run that stopped part-way is finished by the next one with the same choice. It binds the
// uninstall to its install record, its all-data choice and, for each market-data location, the
// files the location held before any of them was removed.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/installation.hpp"

namespace kestrova::install {

// The recovery record of the program folder (the same file the dispatcher looks for).
inline constexpr std::string_view kRemovalRecordFile = kUninstallMarkerFile;

struct Removal {
  std::uint32_t schema = 0;  // written as 1
  installation::Record record;
  bool all_data = false;
  std::vector<core::MarketLocation> markets;
  // storage_id of each market location whose files are removed.
  std::set<std::string> completed_markets;
  // storage_id -> the location's files as taken before any was removed.
  std::map<std::string, files::FileMap> market_files;
  bool credentials_done = false;
  bool application_done = false;
};

// Every key required, none null, no other key and none twice; "completed_markets" repeats count
// once, a repeated key of "market_files" keeps its last value. The error is the reader's text.
TextResult<Removal> parse_removal(std::string_view bytes);

// Writes the record to the program folder of its install record in one rename: a reader finds the
// previous record or this one.
TextResult<> save_removal(const Removal& removal);

}  // namespace kestrova::install

template <>
struct kestrova::core::JsonWriteCheck<kestrova::install::Removal> {
  static TextResult<> check(const kestrova::install::Removal& removal);
};

template <>
struct kestrova::base::json::Describe<kestrova::install::Removal> {
  using T = kestrova::install::Removal;
  static constexpr std::string_view name = "Removal";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("record", &T::record),
      field("all_data", &T::all_data),
      field("markets", &T::markets),
      field("completed_markets", &T::completed_markets),
      field("market_files", &T::market_files),
      field("credentials_done", &T::credentials_done),
      field("application_done", &T::application_done),
  };
};
