#pragma once

// The setup program's own state files besides the manifest: the install record
// ".kestrova-install.json" of a program folder, the three chosen folders of an install
// (`Locations`, inside the install transaction), the pointer files "config/setup.json" and
// "config/removal.json" of a data root (one JSON string: a path), and how the list
// "config/market-roots.json" is read.
//
// Every one of them is written with core::write_json_atomically (indented, keys in field order, no
// byte-order mark, no final line break; a path that is not UTF-8 is refused with
// core::kInvalidPathTextMessage before anything is written) and read by the rules of package.hpp:
// every field required, null refused. Paths are kept as the caller holds them, never normalised.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/install/package.hpp"

namespace kestrova::install {

inline constexpr std::string_view kInstallRecordFile = ".kestrova-install.json";

namespace installation {

// The install record.
struct Record {
  std::uint32_t schema = 0;     // written as 1
  std::string install_id;       // a v4 UUID, kept by every later commit of the installation
  std::string program;          // the program folder (path)
  std::string application;      // the data root (path)
  std::string application_id;   // the storage_id of the data root at the commit
  bool desktop_shortcut = false;
  Package package;              // the installed files, with the uninstaller and the manifest
  bool operator==(const Record&) const = default;
};

}  // namespace installation

// The folders chosen for an install.
struct Locations {
  std::string program;
  std::string application;
  std::string market;
  bool operator==(const Locations&) const = default;
};

// The reading rules; each error is the JSON reader's description, which callers replace with
// their own text.
TextResult<installation::Record> parse_install_record(std::string_view bytes);
TextResult<std::filesystem::path> parse_path_json(std::string_view bytes);
TextResult<std::vector<core::MarketLocation>> parse_market_roots(std::string_view bytes);

// Writes a pointer file: `path` as one JSON string.
TextResult<> write_path_json(const std::filesystem::path& target, const std::filesystem::path& path);

}  // namespace kestrova::install

template <>
struct kestrova::core::JsonWriteCheck<kestrova::install::installation::Record> {
  static TextResult<> check(const kestrova::install::installation::Record& record);
};

template <>
struct kestrova::core::JsonWriteCheck<kestrova::install::Locations> {
  static TextResult<> check(const kestrova::install::Locations& locations);
};

template <>
struct kestrova::base::json::Describe<kestrova::install::installation::Record> {
  using T = kestrova::install::installation::Record;
  static constexpr std::string_view name = "Record";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("install_id", &T::install_id),
      field("program", &T::program),
      field("application", &T::application),
      field("application_id", &T::application_id),
      field("desktop_shortcut", &T::desktop_shortcut),
      field("package", &T::package),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::install::Locations> {
  using T = kestrova::install::Locations;
  static constexpr std::string_view name = "Locations";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      field("application", &T::application),
      field("market", &T::market),
  };
};
