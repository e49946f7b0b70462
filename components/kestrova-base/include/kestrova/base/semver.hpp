#pragma once

// Semantic Versioning 2.0.0 versions: the grammar, and one total order over them that the setup
// program, the update checks and the research releases all use.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base::semver {

// major.minor.patch, then an optional pre-release after "-" and optional build metadata after "+".
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // its dot-separated identifiers; empty when there is none
  std::vector<std::string> build;        // the same for the build metadata
};

// Reads a whole text as a version: the three numbers in decimal without leading zeros (each must
// fit 64 bits), identifiers of ASCII letters, digits and "-" that are never empty, numeric
// pre-release identifiers without leading zeros (build identifiers may have them), nothing before
// or after. The error names the text.
std::expected<Version, std::string> parse(std::string_view text);

// The order of versions: major, minor and patch by value; then the pre-release by the standard's
// precedence (a version without one ranks above the same version with one; identifiers left to
// right, numeric ones by value below alphanumeric ones, those in ASCII order, a shorter list below
// a longer one it begins). Where that leaves two versions equal, their build metadata decides, so
// that only identical versions compare equal: identifiers left to right, no build metadata counting
// as one empty identifier; two all-digit identifiers (the empty one is one) by value, and at equal
// value the one with more leading zeros above; an all-digit identifier below any other; two others
// by their bytes; when every compared identifier is equal, the shorter list below.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kestrova::base::semver
