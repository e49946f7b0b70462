#pragma once

// The records the market data service exchanges with the product's data
// service, stores in the local market-data store and hands to the front end.
//
// Every record is described once (its fields in declaration order); that
// description drives the compact and indented writers and both read forms:
// an object, whose unknown keys are skipped with whatever they hold, or an
// array holding every field's value in declaration order (null for an absent
// optional field). The records check no relation between their fields (range
// order, digest form, plan against request); their users do.
//
// Reading limits the arrays and objects it keeps (the records', their
// members' and those inside `spec`) to 127 levels, the outermost record
// counting as one; the value of a skipped key is not limited. A count is a
// JSON integer without sign, fraction or exponent, 0 to 2^64 - 1: "-0",
// "1.0" and "1e3" are refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"

namespace kestrova::runtime {

// A count of the records: an unsigned 64-bit integer with the strict form
// above. Converts to and from std::uint64_t.
using base::json::Count;

struct DataRange {
  std::string start;
  std::string end;
  bool operator==(const DataRange&) const = default;
};

struct DataAccess {
  std::string tier;
  DataRange dates;
  std::optional<std::string> expires_at;
  bool minute_available = false;
  bool operator==(const DataAccess&) const = default;
};

struct DatasetView {
  std::string dataset_id;
  std::string name;
  std::string date_mode;
  std::optional<DataRange> dates;
  std::optional<DataRange> published_dates;
  std::optional<std::string> snapshot_at;
  std::vector<std::string> limitations;
  std::vector<std::string> warnings;
  std::vector<std::string> dependencies;
  Count size_bytes;
  bool operator==(const DatasetView&) const = default;
};

struct DataCatalog {
  std::string release_id;
  DataAccess access;
  std::vector<DatasetView> datasets;
  bool operator==(const DataCatalog&) const = default;
};

struct DataRequest {
  std::string release_id;
  std::vector<std::string> dataset_ids;
  DataRange dates;
  bool operator==(const DataRequest&) const = default;
};

struct DataFile {
  std::string sha256;
  Count size_bytes;
  std::string partition;
  std::optional<DataRange> dates;
  bool operator==(const DataFile&) const = default;
};

// `spec` is carried as read; it is written with the members of every object
// in ascending byte order of their keys. Compare specs with
// base::json::kind_equal, never nlohmann's ==.
struct DatasetPlan {
  DatasetView view;
  std::string manifest_sha256;
  nlohmann::json spec;
  std::vector<DataFile> files;
};

struct DataPlan {
  DataRequest request;
  std::vector<DatasetPlan> datasets;
};

struct DataDownload {
  std::string sha256;
  std::string url;
};

struct DataDownloads {
  std::vector<DataDownload> objects;
};

// The local market-data index `index.json` (its checks are data_index's):
// the selection key of each profile to the digest of its manifest, and the
// keys whose first download was activated.
struct Index {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::string> selections;
  std::set<std::string> initial_ready;
};

namespace data_records {

// Reads one record from a whole text (white space may surround it). The
// error is the reader's diagnostic with the record's name; it is never shown
// to users.
template <base::json::Encodable T>
std::expected<T, std::string> read(std::string_view text) {
  auto value = base::json::read<T>(text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// The compact text: no white space, members in declaration order, absent
// optional members as null. The same record always gives the same bytes.
template <base::json::Encodable T>
std::string compact(const T& record) {
  return base::json::to_string(record);
}

// The compact text into `out`; false when the stream fails.
template <base::json::Encodable T>
bool write_stream(std::ostream& out, const T& record) {
  const std::string text = compact(record);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// The indented text of the stored files.
template <base::json::Encodable T>
std::string indented(const T& record) {
  return base::json::to_indented_string(record);
}

// The record as a free value: objects hold their members in key order.
template <base::json::Encodable T>
nlohmann::json to_value(const T& record) {
  return base::json::to_value(record);
}

}  // namespace data_records

}  // namespace kestrova::runtime

// ---- descriptions ----------------------------------------------------------------

#define KESTROVA_DATA_RECORD(Type, ...)                      \
  template <>                                                \
  struct kestrova::base::json::Describe<kestrova::runtime::Type> { \
    using R = kestrova::runtime::Type;                       \
    static constexpr std::string_view name = #Type;          \
    static constexpr bool all_positional = true;             \
    static constexpr bool skip_without_limit = true;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

KESTROVA_DATA_RECORD(DataRange, field("start", &R::start), field("end", &R::end));
KESTROVA_DATA_RECORD(DataAccess, field("tier", &R::tier), field("dates", &R::dates),
                     field("expires_at", &R::expires_at), field("minute_available", &R::minute_available));
KESTROVA_DATA_RECORD(DatasetView, field("dataset_id", &R::dataset_id), field("name", &R::name),
                     field("date_mode", &R::date_mode), field("dates", &R::dates),
                     field("published_dates", &R::published_dates), field("snapshot_at", &R::snapshot_at),
                     field("limitations", &R::limitations), field("warnings", &R::warnings),
                     field("dependencies", &R::dependencies), field("size_bytes", &R::size_bytes));
KESTROVA_DATA_RECORD(DataCatalog, field("release_id", &R::release_id), field("access", &R::access),
                     field("datasets", &R::datasets));
KESTROVA_DATA_RECORD(DataRequest, field("release_id", &R::release_id), field("dataset_ids", &R::dataset_ids),
                     field("dates", &R::dates));
KESTROVA_DATA_RECORD(DataFile, field("sha256", &R::sha256), field("size_bytes", &R::size_bytes),
                     field("partition", &R::partition), field("dates", &R::dates));
KESTROVA_DATA_RECORD(DatasetPlan, field("view", &R::view), field("manifest_sha256", &R::manifest_sha256),
                     field("spec", &R::spec), field("files", &R::files));
KESTROVA_DATA_RECORD(DataPlan, field("request", &R::request), field("datasets", &R::datasets));
KESTROVA_DATA_RECORD(DataDownload, field("sha256", &R::sha256), field("url", &R::url));
KESTROVA_DATA_RECORD(DataDownloads, field("objects", &R::objects));

#undef KESTROVA_DATA_RECORD

// The index refuses unknown keys; its positional form may leave out
// `initial_ready`.
template <>
struct kestrova::base::json::Describe<kestrova::runtime::Index> {
  using R = kestrova::runtime::Index;
  static constexpr std::string_view name = "Index";
  static constexpr bool strict = true;
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("selections", &R::selections),
                                            field("initial_ready", &R::initial_ready, with_default)};
};
