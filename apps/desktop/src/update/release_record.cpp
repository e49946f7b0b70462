/*
 * Turns the endpoint template into the address to ask, and the reply into an offered update, none
 * or an error. check_address fills the placeholders, read_release checks the reply's date and
 * versions and picks a package, and download_progress turns byte counts into a percentage. The
 * functions keep no state and do no network or disk work.
 */
#include "update/release_record.hpp"

#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/base/semver.hpp"

namespace kestrova::desktop::update {

namespace release_record_detail {

// Both members are optional so that an incomplete entry still parses; read_release then passes
// over it.
struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct ReleaseRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // When present, even if empty or without a matching key, this hides the top-level url and
  // signature.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace release_record_detail
}  // namespace kestrova::desktop::update

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::release_record_detail::PlatformEntry> {
  using T = kestrova::desktop::update::release_record_detail::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("signature", &T::signature)};
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::release_record_detail::ReleaseRecord> {
  using T = kestrova::desktop::update::release_record_detail::ReleaseRecord;
  static constexpr std::string_view name = "ReleaseRecord";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("version", &T::version),   field("notes", &T::notes), field("pub_date", &T::pub_date),
      field("platforms", &T::platforms), field("url", &T::url),   field("signature", &T::signature),
  };
};

namespace kestrova::desktop::update {

namespace release_record_detail {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the pattern cannot loop
  // for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Control characters, "+" and every byte outside ASCII percent-encoded.
std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : version) {
    // A plain char may be negative, and the shift would then give an index outside kHex. A plus is
    // 0x2B, so 1.2.0+5 becomes 1.2.0%2B5.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '+') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Reads exactly count decimal digits starting at position at. value is usable only on true; after
// a failure it may hold part of a number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace release_record_detail

namespace update_commands {

namespace detail = release_record_detail;

std::optional<std::string> check_address(const base::Url& endpoint, std::string_view version) {
  std::string text = endpoint.href();
  // Kept in a named string because values holds only views of it.
  const std::string current = detail::encode_version(version);
  const std::array<std::pair<std::string_view, std::string_view>, 4> values{{
      {"current_version", current},
      {"target", "windows"},
      {"arch", "x86_64"},
      {"bundle_type", "nsis"},
  }};
  for (const auto& [name, value] : values) {
    detail::replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : values) detail::replace_all(text, "{{" + std::string(name) + "}}", value);
  auto parsed = base::parse_url(text);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

bool rfc3339_date_time(std::string_view text) {
  using detail::digits;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the indexed reads. The shortest form has 20 characters: 19 up
  // to the seconds, then a Z.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is let through for leap seconds, whatever the hour and minute.
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return false;
  }
  if (at >= text.size()) return false;
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  int offset_hour = 0, offset_minute = 0;
  // The length test comes first to bound the reads after it, and it also refuses text behind the
  // offset. In +08:00 the colon is at + 3 and the minutes start at + 4.
  return at + 6 == text.size() && digits(text, at + 1, 2, offset_hour) && text[at + 3] == ':' &&
         digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

core::TextResult<std::optional<OfferedUpdate>> read_release(std::string_view body, std::string_view running) {
  const auto invalid = [] { return std::unexpected(std::string(kCheckUnavailable)); };
  auto record = base::json::read<detail::ReleaseRecord>(body);
  if (!record) return invalid();
  // The date is only checked; OfferedUpdate does not carry it.
  if (record->pub_date && !rfc3339_date_time(*record->pub_date)) return invalid();
  auto offered = base::semver::parse(record->version);
  auto current = base::semver::parse(running);
  if (!offered || !current) return invalid();
  // 1. The package of this platform.
  std::optional<std::pair<std::string, std::string>> package;
  if (record->platforms) {
    // The more specific key is tried first. An entry lacking its url or signature is skipped, so
    // the next key can still supply the package.
    for (const std::string_view key : {"windows-x86_64-nsis", "windows-x86_64"}) {
      const auto found = record->platforms->find(std::string(key));
      if (found != record->platforms->end() && found->second.url && found->second.signature) {
        package.emplace(*found->second.url, *found->second.signature);
        break;
      }
    }
  } else if (record->url && record->signature) {
    package.emplace(*record->url, *record->signature);
  }
  // Stands before the version comparison: a record without a usable package is an error even when
  // its version is not newer.
  if (!package) return invalid();
  // 2.
  if (base::semver::compare(*offered, *current) <= 0) return std::optional<OfferedUpdate>();
  // With 1.4.0 running, a record of 1.4.1 gets here, while 1.4.0 or 1.3.9 gives none.
  return std::optional<OfferedUpdate>(
      OfferedUpdate{record->version, record->notes, std::move(package->first), std::move(package->second)});
}

std::uint8_t download_progress(std::uint64_t received, std::optional<std::uint64_t> announced) {
  if (!announced || *announced == 0) return 0;
  // Capped where the product would wrap around 64 bits and make the progress fall back.
  const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  const std::uint64_t percent = scaled / *announced;
  // 50 of 200 bytes gives 5000 / 200 = 25. 200 of 200 gives 100 and is held at 99, as is a count
  // beyond the announced size; the cap also makes the cast to eight bits lossless.
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

}  // namespace update_commands
}  // namespace kestrova::desktop::update
