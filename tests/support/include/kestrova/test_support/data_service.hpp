#pragma once

// A fixture of the product's data service, in two parts as in the product:
// (a) the "data/" routes on the fixture account service (one listener, one
//     base address): GET data/catalog and data/free/plan, POST data/plan
//     (echoing the request), data/downloads and data/free/downloads, each
//     for a bearer token the account service issued, else 401;
// (b) an HTTPS object host on 127.0.0.1 serving "/objects/<sha>.parquet" for
//     the dataset host and "/<prefix>/<sha>.parquet" for a name below the
//     object-storage suffix, with a certificate of a test authority made by
//     the openssl program at start. Clients reach both names through a
//     connect-to mapping.
// Objects are opaque deterministic bytes with their real SHA-256 and size;
// answers are byte-stable (members in key order). Each route takes a queue of
// scripted answers, each object a queue of faults served before the real
// bytes and a standing fault served while no queued one is left, until it is
// cleared. Every route request is in the account service's log; every object
// request is logged here with its headers and the bytes sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/test_support/account_service.hpp"

namespace kestrova::test_support {

// One dataset: its id and its objects' bytes.
struct FixtureDataset {
  std::string id;
  std::vector<std::string> objects;
};

// The access of an account: its tier and the catalog's other access members.
struct FixtureDataAccess {
  std::string tier = "free";
  std::optional<std::string> expires_at;
  bool minute_available = false;
};

// What the next request of a route gets instead of its usual answer.
struct DataRouteAnswer {
  enum class Kind {
    refused,     // `status` with the service code `code`
    no_content,  // 204
    not_json,    // 200 with a body that is no JSON
    trailing,    // the usual answer followed by another JSON value
    reordered,   // plan answers: the members of each `spec` in reverse key order
    swapped_ids, // plan answers: the echoed request's dataset_ids in reverse order
    other_size,  // plan answers: the first file's size_bytes one larger
    missing,     // download lists: the entry at `index` left out
    reversed,    // download lists: the entries in reverse order
    extra,       // download lists: an entry for another object added first
    held,        // the usual answer once open_gate(`gate`) was called
  };
  Kind kind = Kind::refused;
  unsigned status = 0;
  std::string code;
  std::size_t index = 0;
  int gate = 0;

  static DataRouteAnswer refuse(unsigned status, std::string code) {
    return {Kind::refused, status, std::move(code), 0, 0};
  }
  static DataRouteAnswer of(Kind kind) { return {kind, 0, {}, 0, 0}; }
  static DataRouteAnswer missing_entry(std::size_t index) { return {Kind::missing, 0, {}, index, 0}; }
  static DataRouteAnswer held_until(int gate) { return {Kind::held, 0, {}, 0, gate}; }
};

// One failed answer of the object host, before the object is served whole.
struct ObjectFault {
  enum class Kind {
    status,   // `status` without body, a Retry-After of `retry_after` when given
    cut,      // only the first `bytes` bytes, as the whole body
    longer,   // the object followed by `bytes` more bytes, all announced
    flipped,  // the right length with the byte at `bytes` changed
    slow,     // the right bytes in chunks of `bytes` with `pause` between them
    stall,    // `bytes` sent, then nothing until the peer closes
  };
  Kind kind = Kind::status;
  unsigned status = 0;
  std::optional<std::string> retry_after;
  std::size_t bytes = 0;
  std::chrono::milliseconds pause{0};

  static ObjectFault refuse(unsigned status, std::optional<std::string> retry_after = std::nullopt) {
    return {Kind::status, status, std::move(retry_after), 0, {}};
  }
  static ObjectFault of(Kind kind, std::size_t bytes, std::chrono::milliseconds pause = {}) {
    return {kind, 0, std::nullopt, bytes, pause};
  }
};

struct ObjectRequestRecord {
  std::string host;    // the SNI name the client asked for
  std::string target;  // "/objects/<sha>.parquet?issue=3"
  std::multimap<std::string, std::string> headers;  // names in lower case
  unsigned status = 0;
  std::size_t bytes_offered = 0;  // the announced body length
  std::size_t bytes_sent = 0;     // body bytes written to the connection
  bool finished = false;          // the answer has been written or given up
};

class FixtureDataService {
 public:
  struct Options {
    std::string dataset_host = "data.kestrova.test";
    std::string object_suffix = ".r2.kestrova.test";
    // Download lists name object-storage addresses instead of the dataset host.
    bool object_storage = false;
  };

  // Adds its routes to `account`, which must outlive it.
  explicit FixtureDataService(FixtureAccountService& account, Options options);
  explicit FixtureDataService(FixtureAccountService& account) : FixtureDataService(account, Options{}) {}
  ~FixtureDataService();
  FixtureDataService(const FixtureDataService&) = delete;
  FixtureDataService& operator=(const FixtureDataService&) = delete;

  // Deterministic opaque bytes of `size`, different for each seed.
  static std::string bytes(std::string_view seed, std::size_t size);
  static std::string digest(std::string_view bytes);

  // The release is the SHA-256 of `name` ("release-1" at first).
  void set_release(const std::string& name);
  std::string release_id() const;
  // The catalog's release_id, sent as given instead of the release.
  void set_catalog_release(std::optional<std::string> text);
  // The free plan's datasets and the further datasets of paid access.
  void set_free(std::vector<FixtureDataset> datasets);
  void set_paid(std::vector<FixtureDataset> datasets);
  // The access of the account that `token` signs in (default: "free").
  void set_access(const std::string& token, FixtureDataAccess access);

  // The plan records as the routes answer them.
  nlohmann::json free_plan() const;
  nlohmann::json plan_of(const std::vector<std::string>& dataset_ids) const;

  // `method` and `path` as the account service's queue takes them ("GET", "data/catalog").
  void queue(std::string method, std::string path, DataRouteAnswer answer);
  void open_gate(int gate);

  // Faults served to the next requests of the object `sha256`, in order.
  void fail_object(const std::string& sha256, std::vector<ObjectFault> faults);
  // A fault served to every request of the object `sha256` that finds no
  // queued fault, until it is replaced or cleared (nullopt).
  void set_standing_fault(const std::string& sha256, std::optional<ObjectFault> fault);
  // Serves `bytes` as an object (beside the datasets') and answers its digest.
  std::string put_object(std::string bytes);
  // A fresh address of an object on the dataset host or below the suffix.
  std::string address(const std::string& sha256, bool object_storage = false);

  // The route requests of the account service's log ("data/" paths only).
  std::vector<AccountServiceRequest> requests() const;
  std::vector<ObjectRequestRecord> object_requests() const;
  bool wait_for_object_requests(std::size_t count, std::chrono::milliseconds limit) const;

  const std::string& dataset_host() const;
  const std::string& object_suffix() const;
  // The test authority's certificate (PEM).
  std::filesystem::path ca_file() const;
  // "HOST:443:127.0.0.1:PORT" for the dataset host and the object-storage
  // name, joined by ",".
  std::string connect_to() const;
  std::uint16_t object_port() const;

  struct Impl;

 private:
  FixtureAccountService& account_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
