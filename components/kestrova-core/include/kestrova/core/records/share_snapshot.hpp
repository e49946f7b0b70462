#pragma once

// A data snapshot: a small table of market data that a research tool returns
// and the application keeps as an artifact of the run, with the receipt that
// names the stored file. All three records are strict (an unknown key is
// refused); no key has a default and none may be null.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

// One day of a snapshot.
struct ShareObservation {
  std::string date;  // "YYYY-MM-DD"
  std::uint64_t shares = 0;

  bool operator==(const ShareObservation&) const = default;
};

// The share counts of one fund over a window of days, oldest first.
struct ShareSnapshot {
  std::string schema;  // "etf_shares.v1"
  std::string dataset;
  std::string symbol;
  bool synthetic = false;  // a made-up sample, not market data
  std::string unit;
  std::uint32_t window = 0;  // days; the 5-day sample holds 6 observations
  std::vector<ShareObservation> rows;

  bool operator==(const ShareSnapshot&) const = default;
};

// Names a stored snapshot: its artifact id (also its file's name), the
// SHA-256 of the file's bytes as 64 lower-case hex digits, and its size.
struct ArtifactReceipt {
  std::string id;
  std::string sha256;
  std::uint64_t byte_count = 0;

  bool operator==(const ArtifactReceipt&) const = default;
};

// The answer of `read_snapshot`: {"snapshot":...,"artifact":...}.
struct SnapshotWithReceipt {
  ShareSnapshot snapshot;
  ArtifactReceipt artifact;

  bool operator==(const SnapshotWithReceipt&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ShareObservation> {
  using T = kestrova::core::ShareObservation;
  static constexpr std::string_view name = "ShareObservation";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("date", &T::date),
      field("shares", &T::shares),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ShareSnapshot> {
  using T = kestrova::core::ShareSnapshot;
  static constexpr std::string_view name = "ShareSnapshot";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),       field("dataset", &T::dataset), field("symbol", &T::symbol),
      field("synthetic", &T::synthetic), field("unit", &T::unit),       field("window", &T::window),
      field("rows", &T::rows),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ArtifactReceipt> {
  using T = kestrova::core::ArtifactReceipt;
  static constexpr std::string_view name = "ArtifactReceipt";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("sha256", &T::sha256),
      field("byte_count", &T::byte_count),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::SnapshotWithReceipt> {
  using T = kestrova::core::SnapshotWithReceipt;
  static constexpr std::string_view name = "SnapshotWithReceipt";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("snapshot", &T::snapshot),
      field("artifact", &T::artifact),
  };
};
