#pragma once

// A fixture of the official research releases, in two parts as in the
// product:
// (a) the route GET "research/releases" on the fixture account service,
//     answering the list set here (or the queued replies first);
// (b) an HTTPS download host on 127.0.0.1 for the build's own host names,
//     with a certificate of a test authority made by the openssl program,
//     reached through a connect-to mapping, so that the product's download
//     client runs unchanged. Each asset (by the path of its address) has a
//     queue of faults served before its real bytes.
// A list answer can be held back, so that a test acts while a check waits
// for it. Every download request is logged with its SNI name, target and headers.
// With an update host, it also serves the desktop's update endpoint: GET
// "/desktop/update/{target}/{arch}/{version}" on that host, answered per
// channel ("" for the stable one, "preview" for "?channel=preview").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/test_support/account_service.hpp"

namespace kestrova::test_support {

// One scripted answer of the download host for an asset.
struct ReleaseAssetFault {
  enum class Kind {
    redirects,     // `count` redirects over the listed hosts, then the asset
    http_hop,      // a redirect to the http address of a listed host
    foreign_host,  // a redirect to a host not listed
    status,        // `status` without body
    cut,           // only the first `bytes` bytes, announced as whole
    oversized,     // a Content-Length of `bytes` and the asset's bytes
    longer,        // the asset followed by `bytes` more bytes, announced
    chunked,       // the asset in chunked transfer coding, no length (pieces of `bytes`
                   // with `pause` between them when `bytes` is set)
    slow,          // the asset in chunks of `bytes` with `pause` between them
    stepped,       // the asset in chunks of `bytes`, each after the first once the test
                   // released it (release_pieces)
  };
  Kind kind = Kind::status;
  unsigned status = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::chrono::milliseconds pause{0};
};

struct ReleaseRequestRecord {
  std::string host;    // the SNI name
  std::string target;  // "/kestrova/.../MirvResearch-1.1.0.zip"
  std::multimap<std::string, std::string> headers;  // names in lower case
  unsigned status = 0;
  // The client closed the connection before the answer was complete (an
  // update request held silent or delayed).
  bool hung_up = false;
};

// One answer of the update endpoint.
struct UpdateAnswer {
  enum class Kind {
    none,    // 204
    record,  // 200 with `body`
    status,  // `status` with `body`
    silent,  // read, never answered (until the client hangs up)
  };
  Kind kind = Kind::none;
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head

  static UpdateAnswer no_update();
  static UpdateAnswer of_record(const nlohmann::json& record);
  static UpdateAnswer of_status(unsigned status, std::string body = "");
  static UpdateAnswer held();
};

class FixtureReleaseService {
 public:
  // `download_host` serves the release addresses; `redirect_hosts` are the
  // hosts redirects go over. The certificate covers all of them.
  // `update_host`, when not empty, serves the update endpoint.
  FixtureReleaseService(FixtureAccountService& account, std::string download_host,
                        std::vector<std::string> redirect_hosts, std::string update_host = "");
  ~FixtureReleaseService();
  FixtureReleaseService(const FixtureReleaseService&) = delete;
  FixtureReleaseService& operator=(const FixtureReleaseService&) = delete;

  // The answer of "research/releases": this JSON value with status 200.
  void set_list(nlohmann::json list);
  // Replies served before the list, one each.
  void queue_list(AccountServiceReply reply);
  // The next list answer is held back: its head goes out, its body waits
  // for release_list(). wait_list_held answers whether a request reached the
  // held answer within `limit`.
  void hold_list();
  bool wait_list_held(std::chrono::milliseconds limit) const;
  void release_list();

  // The bytes served for an https address of the download host.
  void put_asset(const std::string& url, std::string bytes);
  void fault_asset(const std::string& url, std::vector<ReleaseAssetFault> faults);

  // The standing answer of the update endpoint on `channel` (204 at first),
  // and answers served before it, one per request.
  void set_update(const std::string& channel, UpdateAnswer answer);
  void queue_update(const std::string& channel, UpdateAnswer answer);
  // Publishes one desktop release on both channels: `installer` at
  // "https://<download host>/desktop/<version>/installer.exe" and the record
  // {version, notes, pub_date, platforms: {"windows-x86_64": {url, signature}}}
  // with `signature` (the minisign signature file as standard base64).
  // Answers the installer's address.
  std::string publish_update(const std::string& version, std::string installer, const std::string& signature,
                             const std::optional<std::string>& notes);
  // Lets `count` more pieces of a stepped asset go out.
  void release_pieces(std::size_t count);

  std::vector<ReleaseRequestRecord> requests() const;
  // The requests whose target starts with `prefix`.
  std::vector<ReleaseRequestRecord> requests_to(const std::string& prefix) const;
  // Waits until `done` holds on the log; false when `limit` passes first.
  bool wait_requests(const std::function<bool(const std::vector<ReleaseRequestRecord>&)>& done,
                     std::chrono::milliseconds limit) const;
  // "HOST:443:127.0.0.1:PORT" for every host, joined by ",".
  std::string connect_to() const;
  std::filesystem::path ca_file() const;

  struct Impl;

 private:
  FixtureAccountService& account_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
