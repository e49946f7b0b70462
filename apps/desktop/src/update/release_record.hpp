#pragma once

// The update endpoint's side of the check that needs no network: the check's address with its
// placeholders, the release record of a reply and the package it selects, and the download's
// progress. Outside input is read here: the record is strict and bounded by its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::update {

inline constexpr std::string_view kCheckUnavailable = "暂时无法检查更新，请稍后重试。";

// An update the endpoint offers: the release's version and notes, and the package of this
// platform with its signature (standard base64 of a minisign signature file).
struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  bool operator==(const OfferedUpdate&) const = default;
};

namespace update_commands {

// The check's address: the endpoint normalised, its placeholders replaced (the percent-encoded
// forms first), parsed again. None when that does not parse.
std::optional<std::string> check_address(const base::Url& endpoint, std::string_view version);

// Whether `text` is an RFC 3339 date and time.
bool rfc3339_date_time(std::string_view text);

// The release record of a 2xx reply against the running version: the offered update, none when
// its version is not newer, an error (kCheckUnavailable) when the record is invalid or offers no
// package for this platform.
core::TextResult<std::optional<OfferedUpdate>> read_release(std::string_view body, std::string_view running);

// The progress of `received` bytes of `announced`: 0 without a length, else the whole percent,
// at most 99.
std::uint8_t download_progress(std::uint64_t received, std::optional<std::uint64_t> announced);

}  // namespace update_commands
}  // namespace kestrova::desktop::update
