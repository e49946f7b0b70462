#pragma once

// The reference to a research publication: its kind, its id and its version,
// written in that order. Read from an object of exactly those three keys (any
// order, none twice, no other) or from an array of the three values; the kind
// also from an object whose one key is the kind and whose value is null.

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

enum class PublicationKind { study, strategy, run, series };

struct PublicationRef {
  PublicationKind kind = PublicationKind::study;
  std::string id;
  std::string version;

  bool operator==(const PublicationRef&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::PublicationKind> {
  using E = kestrova::core::PublicationKind;
  static constexpr std::string_view name = "PublicationKind";
  static constexpr std::array spellings{
      spelling(E::study, "study"),
      spelling(E::strategy, "strategy"),
      spelling(E::run, "run"),
      spelling(E::series, "series"),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::PublicationRef> {
  using T = kestrova::core::PublicationRef;
  static constexpr std::string_view name = "PublicationRef";
  static constexpr bool strict = true;
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("id", &T::id),
      field("version", &T::version),
  };
};
