#pragma once

// Parsing and serialising of absolute URLs as web browsers do it.
//
// Special schemes ("http", "https", "ws", "wss", "ftp", "file") are parsed in
// full: hosts go through IDNA (UTS #46, non-transitional, hyphen checks off),
// IPv4 hosts in every browser form ("127.1", "0x7f.1") and IPv6 hosts are
// normalised, default ports are dropped and "." / ".." segments resolved.
// Other schemes get their user name, password, host, path, query and
// fragment split and percent-encoded the same way. There is no base URL: a
// relative text does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::base {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host ("example.com", "127.0.0.1", "[::1]", "" for an empty
  // host); nullopt when the URL has no authority at all ("mailto:x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // serialised path ("/a/b", or the opaque text)
  bool opaque_path = false;           // "mailto:x": the path is not a list of segments
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  bool special() const;
  // The whole serialised URL.
  std::string href() const;
};

// Parses `input` as an absolute URL. Answers nullopt when it does not parse.
std::optional<Url> parse_url(std::string_view input);

// Whether `scheme` (lower case) is one of the special schemes.
bool is_special_scheme(std::string_view scheme);

}  // namespace kestrova::base
