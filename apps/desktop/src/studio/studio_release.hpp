#pragma once

// The manifest "release.json" of an official release of the research
// package, as the studio holds it in memory. Its reader, which checks the
// schema, identity, repository and commit, belongs to the release handling
// of the studio's online update.

#include <cstdint>
#include <map>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::desktop::studio {

struct Release {
  std::uint32_t schema = 0;
  std::string id;       // the digest of `files`, one path component
  std::string version;  // a semantic version
  std::uint32_t host_protocol = 0;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 hex
  std::string repository;
  std::string commit;  // 40 hexadecimal digits

  bool operator==(const Release&) const = default;
};

}  // namespace kestrova::desktop::studio

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::Release> {
  using T = kestrova::desktop::studio::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),         field("id", &T::id),
      field("version", &T::version),       field("host_protocol", &T::host_protocol),
      field("files", &T::files),           field("repository", &T::repository),
      field("commit", &T::commit),
  };
};
