/*
 * Loads an install package description and decides whether it may be used. Loading runs from the
 * link check through reading and parsing to validation, and the first failure ends it. Parsing
 * alone proves nothing about the content, so a caller that uses parse_package directly has to call
 * validate_package as well. Validation ends with the size budget.
 */
#include "kestrova/install/package.hpp"

#include <algorithm>

#include "kestrova/base/semver.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::install {

namespace {

// The 128 byte limit applies to prefixed instances, the character rule to both kinds. The rule
// matches the one for registry key paths, which have the instance appended to them.
bool package_instance_valid(std::string_view instance) {
  const bool named = instance == kProductInstance ||
                     (instance.starts_with(kAcceptanceInstancePrefix) && instance.size() <= 128);
  return named && std::all_of(instance.begin(), instance.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

}  // namespace

TextResult<Package> load_package(const std::filesystem::path& path) {
  if (auto checked = core::reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(io_error_text(file.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  auto package = parse_package(*bytes);
  // The parser's own message is dropped for one general text, whereas validation errors below pass
  // through unchanged.
  if (!package) return std::unexpected(std::string(kPackageDamaged));
  if (auto valid = validate_package(*package); !valid) return std::unexpected(valid.error());
  return std::move(*package);
}

TextResult<Package> parse_package(std::string_view bytes) { return core::read_json_text<Package>(bytes); }

TextResult<> validate_package(const Package& package) {
  const auto identity_invalid = [] { return std::unexpected(std::string(kPackageIdentityInvalid)); };
  // Tested first because a bad version has its own message; the tests that follow share the
  // identity message.
  if (!base::semver::parse(package.version)) return std::unexpected(std::string(kPackageVersionInvalid));
  if (package.schema != 1) return identity_invalid();
  if (!core::project_files::is_safe_relative_path(package.executable)) return identity_invalid();
  // A safe relative path may still contain folders, so "bin/app" passes the test above and fails
  // here. The executable has to lie directly in the program folder, where registration builds the
  // icon path from it.
  if (package.executable.find('/') != std::string::npos) return identity_invalid();
  // The executable must also be listed among the package's files.
  if (!package.files.contains(package.executable)) return identity_invalid();
  if (package.product_name != kProductName && package.product_name != kAcceptanceProductName) return identity_invalid();
  if (!package_instance_valid(package.instance)) return identity_invalid();
  return budget::require_complete(package.budget);
}

// Zero counts as a size that was not filled in, so one zero among the four sizes or empty evidence
// makes the whole budget incomplete.
TextResult<> budget::require_complete(const Budget& budget) {
  const bool complete = budget.schema == 1 && budget.program_bytes != 0 && budget.research_bytes != 0 &&
                        budget.free_market_bytes != 0 && budget.webview_bytes != 0 && !budget.evidence.empty();
  if (!complete) return std::unexpected(std::string(kBudgetIncomplete));
  return {};
}

}  // namespace kestrova::install
