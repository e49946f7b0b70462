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

#include <chrono>
#include <cstddef>
#include <filesystem>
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
    chunked,       // the asset in chunked transfer coding, no length
    slow,          // the asset in chunks of `bytes` with `pause` between them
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
};

class FixtureReleaseService {
 public:
  // `download_host` serves the release addresses; `redirect_hosts` are the
  // hosts redirects go over. The certificate covers all of them.
  FixtureReleaseService(FixtureAccountService& account, std::string download_host,
                        std::vector<std::string> redirect_hosts);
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

  std::vector<ReleaseRequestRecord> requests() const;
  // "HOST:443:127.0.0.1:PORT" for every host, joined by ",".
  std::string connect_to() const;
  std::filesystem::path ca_file() const;

  struct Impl;

 private:
  FixtureAccountService& account_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
