/*
 * Parses version strings into a core of three numbers plus pre-release and build identifiers, and
 * defines a total order over them. parse() cuts the optional parts off from the right and then
 * reads the core. compare() goes from the core through the pre-release to the build list, using a
 * different identifier rule for each list. Build identifiers do count here, so 1.0.0+1 and 1.0.0+2
 * are not equal.
 */
#include "kestrova/base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kestrova::base::semver {

namespace {

bool semver_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool semver_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A number of the version core: digits, no leading zero, at most 64 bits.
bool semver_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || !semver_all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  // The digits may still exceed 64 bits: 18446744073709551616 makes from_chars report out of
  // range, and the number is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers, none empty; `numeric_without_zeros` refuses an all-digit identifier
// with a leading zero (pre-release).
bool semver_identifiers(std::string_view text, bool numeric_without_zeros, std::vector<std::string>& out) {
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    // An empty identifier covers a leading, trailing or doubled dot as well as nothing at all
    // after the '-' or '+'. Entries already added to out stay there on failure, so callers must
    // discard it.
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), semver_identifier_char)) return false;
    if (numeric_without_zeros && identifier.size() > 1 && identifier.front() == '0' && semver_all_digits(identifier)) {
      return false;
    }
    out.emplace_back(identifier);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Two digit strings by value, whatever their leading zeros.
std::strong_ordering semver_digits_by_value(std::string_view a, std::string_view b) {
  // A string of zeros has no other digit to find; min() then turns npos into the full size and
  // strips it to nothing. Once zeros are gone, the longer string is the larger number, and equal
  // lengths compare as text. 007 against 10 becomes 7 against 10, so the first is less. Working on
  // text lets identifiers exceed 64 bits.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering semver_pre_release_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = semver_all_digits(a);
  const bool b_numeric = semver_all_digits(b);
  if (a_numeric && b_numeric) return semver_digits_by_value(a, b);
  // Numeric identifiers rank below those with letters. Mixed ones compare as plain text, so rc2
  // ranks above rc10, while the separate identifiers in rc.2 and rc.10 order by number.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering semver_build_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = semver_all_digits(a);
  const bool b_numeric = semver_all_digits(b);
  if (a_numeric && b_numeric) {
    if (auto by_value = semver_digits_by_value(a, b); by_value != 0) return by_value;
    // Leading zeros are allowed in build identifiers, so 1 and 01 can meet here; 01 ranks higher,
    // and only identical text compares equal.
    return a.size() <=> b.size();  // equal values: more leading zeros rank higher
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

template <class Compare>
std::strong_ordering semver_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                  Compare identifier) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto order = identifier(a[i], b[i]); order != 0) return order;
  }
  // When one list is a prefix of the other, the shorter ranks lower: alpha comes before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
  const auto invalid = [&] { return std::unexpected("无效的版本号：" + std::string(text)); };
  Version version;
  std::string_view rest = text;
  // The build part must go first because it may itself contain '-': in 1.0.0+a-b the dash does not
  // start a pre-release. A second '+' stays in the build text and is refused as an identifier
  // character.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!semver_identifiers(rest.substr(plus + 1), false, version.build)) return invalid();
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers. 1.2.3-rc-x.1 gives rc-x
  // and 1.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!semver_identifiers(rest.substr(dash + 1), true, version.pre_release)) return invalid();
    rest = rest.substr(0, dash);
  }
  const std::size_t first = rest.find('.');
  const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos || !semver_number(rest.substr(0, first), version.major) ||
      !semver_number(rest.substr(first + 1, second - first - 1), version.minor) ||
      !semver_number(rest.substr(second + 1), version.patch)) {
    return invalid();
  }
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = semver_lists(a.pre_release, b.pre_release, semver_pre_release_identifier); order != 0) {
    return order;
  }
  // A named static vector lets the conditional expressions below yield references, so no build
  // list is copied.
  static const std::vector<std::string> kNoBuild{std::string()};
  return semver_lists(a.build.empty() ? kNoBuild : a.build, b.build.empty() ? kNoBuild : b.build,
                      semver_build_identifier);
}

}  // namespace kestrova::base::semver
