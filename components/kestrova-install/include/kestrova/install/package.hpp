#pragma once

// The package manifest "setup-package.json": the build an installer package installs (product,
// instance, version, start executable), every file of the program folder with its SHA-256 and size,
// and the space budget of an installation. The same record travels inside the install record and
// the install transaction.
//
// Reading is strict: one JSON value and nothing but white space around it, no unknown, repeated or
// missing key in Package, Entry and Budget, no null, integers only and within their field's range,
// at most 127 levels of nesting; a path listed twice in `files` keeps its last entry.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::install {

using core::TextResult;

// The files every installed program folder holds besides the package's own: the uninstaller
// and the manifest. Neither is listed in a package's `files`; the commit adds both.
inline constexpr std::string_view kUninstallerFile = "uninstall";
inline constexpr std::string_view kPackageManifestFile = "setup-package.json";

inline constexpr std::string_view kPackageDamaged = "安装包清单损坏";
inline constexpr std::string_view kPackageVersionInvalid = "安装包版本无效";
inline constexpr std::string_view kPackageIdentityInvalid = "安装包产品身份无效";
inline constexpr std::string_view kBudgetIncomplete = "安装空间预算缺失，请重新获取安装包";

inline constexpr std::string_view kProductName = "Kestrova";
inline constexpr std::string_view kAcceptanceProductName = "Kestrova Acceptance";
inline constexpr std::string_view kProductInstance = "kestrova";
inline constexpr std::string_view kAcceptanceInstancePrefix = "fixture-";

// One file of the package.
struct Entry {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size_bytes = 0;
  bool operator==(const Entry&) const = default;
};

// The space an installation of the build needs, in bytes.
struct Budget {
  std::uint32_t schema = 0;
  std::uint64_t program_bytes = 0;      // the installed program folder
  std::uint64_t research_bytes = 0;     // the application data of a new data root
  std::uint64_t free_market_bytes = 0;  // the free market data of a new market folder
  std::uint64_t webview_bytes = 0;      // the web view runtime, when it must be installed
  std::uint64_t helper_bytes = 0;       // the temporary folder while installing; may be 0
  std::string evidence;                 // free text behind the figures
  bool operator==(const Budget&) const = default;
};

struct Package {
  std::uint32_t schema = 0;
  std::string version;       // a semantic version
  std::string product_name;  // kProductName or kAcceptanceProductName
  std::string instance;      // kProductInstance, or kAcceptanceInstancePrefix and a suffix
  std::string executable;    // the start program: a file at the top of the program folder
  std::map<std::string, Entry> files;  // "/"-separated path below the program folder -> its entry
  Budget budget;
  bool operator==(const Package&) const = default;
};

// Reads the manifest file at `path` (the file itself, not the package folder) and validates it.
// Refuses a path through a link with the link text; a file that cannot be read gives its I/O text,
// one that does not parse kPackageDamaged; then validate_package's texts.
TextResult<Package> load_package(const std::filesystem::path& path);

// The reading rules alone; the error is the JSON reader's description.
TextResult<Package> parse_package(std::string_view bytes);

// The content checks, in order: a semantic version (kPackageVersionInvalid); schema 1, an
// executable that is a safe relative path of one component and a key of `files`, a known product
// name and instance (kPackageIdentityInvalid); then budget::require_complete. Looks at no disk.
TextResult<> validate_package(const Package& package);

namespace budget {
// Complete when schema is 1, the program, research, free market and web view figures are not 0 and
// the evidence is not empty (helper_bytes may be 0); else kBudgetIncomplete.
TextResult<> require_complete(const Budget& budget);
}  // namespace budget

}  // namespace kestrova::install

template <>
struct kestrova::base::json::Describe<kestrova::install::Entry> {
  using T = kestrova::install::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("sha256", &T::sha256), field("size_bytes", &T::size_bytes)};
};

template <>
struct kestrova::base::json::Describe<kestrova::install::Budget> {
  using T = kestrova::install::Budget;
  static constexpr std::string_view name = "Budget";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("program_bytes", &T::program_bytes),
      field("research_bytes", &T::research_bytes),
      field("free_market_bytes", &T::free_market_bytes),
      field("webview_bytes", &T::webview_bytes),
      field("helper_bytes", &T::helper_bytes),
      field("evidence", &T::evidence),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::install::Package> {
  using T = kestrova::install::Package;
  static constexpr std::string_view name = "Package";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("version", &T::version),
      field("product_name", &T::product_name),
      field("instance", &T::instance),
      field("executable", &T::executable),
      field("files", &T::files),
      field("budget", &T::budget),
  };
};
