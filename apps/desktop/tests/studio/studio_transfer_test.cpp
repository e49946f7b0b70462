// Official research releases over the wire: the release list of the fixture
// account service and package downloads from the fixture release host over
// real TLS, with the build's own host names reached through connect-to.

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "studio/studio_download.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace download = studio_download;
using test_support::AccountServiceReply;
using test_support::FixtureAccountService;
using test_support::FixtureReleaseService;
using test_support::ReleaseAssetFault;
using Kind = ReleaseAssetFault::Kind;

// Downloads packages and reads the release list through the studio's own client code, with fixture
// services standing at the other end. Each asset is put at the address the build would use for its
// version, and the client reaches it because the fixture's certificate file and connect-to entries
// are handed to it. The download tests then compare bytes, progress reports, headers and error
// texts. The list test goes through an account endpoint instead, where queued replies are used up
// before the standing list is served.
std::string download_host() { return *base::parse_url(download::official_location().download_base)->host; }

class StudioTransfer : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the fixture's certificate file and connect-to
  // entries exist by now. ASSERT can't be used in a constructor, so a failure leaves client null,
  // and the tests that download check it first.
  StudioTransfer() {
    auto made = download::research_http_client({releases.ca_file(), releases.connect_to()});
    EXPECT_TRUE(made) << made.error();
    if (made) client = *made;
  }

  // An asset of `bytes` at the release address of `version`, listed with its digest.
  Asset put(const std::string& version, const std::string& bytes) {
    // Version 1.1.0 gives an address that ends in v1.1.0/ and the zip's name. The download base is
    // joined without a separator, so it has to bring its own slash at the end.
    const std::string name = "MirvResearch-" + version + ".zip";
    Asset asset{name, bytes.size(), "sha256:" + base::sha256_hex(bytes),
                download::official_location().download_base + "v" + version + "/" + name};
    releases.put_asset(asset.browser_download_url, bytes);
    return asset;
  }

  // The release fixture is built on the account fixture, so the account must stay declared first.
  FixtureAccountService account;
  FixtureReleaseService releases{account, download_host(), download::official_location().redirect_hosts};
  std::shared_ptr<const runtime::account_http::HttpClient> client;
};

TEST_F(StudioTransfer, APackageArrivesOverTlsWithTheUpdatersHeaders) {
  ASSERT_TRUE(client);
  const std::string bytes(300000, 'p');
  const Asset asset = put("1.1.0", bytes);
  // Every progress report is kept as a pair: the bytes received so far and the announced total, if
  // there is one.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto got = download::download_package(*client, asset, [&](std::uint64_t received, std::optional<std::uint64_t> all) {
    seen.emplace_back(received, all);
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes);
  ASSERT_FALSE(seen.empty());
  // The last report has to state the full size on both sides, 300000 of 300000.
  EXPECT_EQ(seen.back().first, bytes.size());
  EXPECT_EQ(seen.back().second, bytes.size());
  const auto log = releases.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, download_host());
  // A header that was not sent reads as an empty string, so the comparison fails with a message
  // and the end iterator is not dereferenced. The names are looked up in lower case.
  auto header = [&](const std::string& name) {
    auto found = log[0].headers.find(name);
    return found == log[0].headers.end() ? std::string() : found->second;
  };
  EXPECT_EQ(header("user-agent"), "Kestrova-research-updater");
  EXPECT_EQ(header("x-github-api-version"), "2022-11-28");

  // A digest written in capitals is the same digest.
  Asset capital = asset;
  // Skips the seven characters of "sha256:", so only the hex digits are turned into capitals and
  // the prefix stays as it was.
  std::string digits = capital.digest->substr(7);
  std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::toupper(c); });
  capital.digest = "sha256:" + digits;
  EXPECT_TRUE(download::download_package(*client, capital));
}

TEST_F(StudioTransfer, RedirectsAndFaultsOfTheHostEndInTheirTexts) {
  ASSERT_TRUE(client);
  const std::string bytes(200000, 'q');
  struct Case {
    std::string label;
    // The values are given by position: the second goes with status, the third is the number of
    // redirects, the fourth a byte count and the fifth a pause.
    std::vector<ReleaseAssetFault> faults;
    std::optional<std::string> error;  // none: the bytes arrive
    bool wrong_digest = false;
  };
  // Pairs of cases mark the limits. Five redirects are followed and a sixth is refused. An
  // announced length of 134217729, one more than 128 * 1024 * 1024, is refused as too large, while
  // a body just one byte longer than the asset fails the download check. A cut body and a server
  // error share one text. Chunked and slow answers are ordinary downloads that must still arrive
  // whole.
  const std::vector<Case> cases{
      {"five redirects", {{Kind::redirects, 0, 5}}, std::nullopt},
      {"six redirects", {{Kind::redirects, 0, 6}}, std::string(download::kRedirectInvalid)},
      {"an http hop", {{Kind::http_hop}}, std::string(download::kRedirectInvalid)},
      {"a foreign host", {{Kind::foreign_host}}, std::string(download::kRedirectInvalid)},
      {"a wrong digest", {}, std::string(download::kDownloadCheckFailed), true},
      {"a cut body", {{Kind::cut, 0, 0, 1000}}, std::string(download::kDownloadFailed)},
      {"an oversized length", {{Kind::oversized, 0, 0, 134217729}}, std::string(download::kResponseTooLarge)},
      {"one byte too many", {{Kind::longer, 0, 0, 1}}, std::string(download::kDownloadCheckFailed)},
      {"chunked", {{Kind::chunked}}, std::nullopt},
      {"slow", {{Kind::slow, 0, 0, 50000, std::chrono::milliseconds(5)}}, std::nullopt},
      {"a server error", {{Kind::status, 503}}, std::string(download::kDownloadFailed)},
  };
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // Each case gets an address of its own, 1.2.0 to 1.2.10, so the faults set for one case can't
    // reach the next.
    Asset asset = put("1.2." + std::to_string(index++), bytes);
    if (one.wrong_digest) asset.digest = "sha256:" + std::string(64, '0');
    releases.fault_asset(asset.browser_download_url, one.faults);
    bool announced_seen = false;
    auto got = download::download_package(*client, asset, [&](std::uint64_t, std::optional<std::uint64_t> all) {
      // Remembers whether any report named a total. A chunked answer announces no length, so there
      // it must stay false to the end.
      announced_seen = announced_seen || all.has_value();
    });
    if (one.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *one.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, bytes);
      if (one.label == "chunked") {
        EXPECT_FALSE(announced_seen);
      }
    }
  }
}

TEST_F(StudioTransfer, TheReleaseListIsReadFromTheAccountService) {
  auto endpoint = runtime::account::service_endpoint(account.base_url(), std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error();
  const Asset asset = put("1.4.0", "zip");
  const nlohmann::json release{{"tag_name", "v1.4.0"},   {"draft", false}, {"prerelease", false},
                               {"body", "notes"},        {"assets", nlohmann::json::array({{{"name", asset.name},
                                                                                            {"size", asset.size},
                                                                                            {"digest", *asset.digest},
                                                                                            {"browser_download_url",
                                                                                             asset.browser_download_url}}})}};
  // The standing list answers once the four queued replies are used up, so the fifth and sixth
  // requests below see it.
  releases.set_list(nlohmann::json::array({release}));
  releases.queue_list(AccountServiceReply::empty(204));
  releases.queue_list(AccountServiceReply::json(nlohmann::json::object()));
  // One malformed entry, a tag_name that is a number, spoils the whole list, although a valid
  // release stands beside it.
  releases.queue_list(AccountServiceReply::json(nlohmann::json::array({release, {{"tag_name", 1}}})));
  releases.queue_list(AccountServiceReply::error(500, "internal", "broken"));
  // Answers of the wrong shape (no content, an object, a bad entry) count as unavailable
  // information. A server error has its own text, so the order here must follow the queue.
  for (std::string_view expected : {download::kInfoUnavailable, download::kInfoUnavailable, download::kInfoUnavailable,
                                    download::kCheckUnavailable}) {
    auto failed = download::fetch_release_info(**endpoint, "1.3.0", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected);
  }
  auto chosen = download::fetch_release_info(**endpoint, "1.3.0", false);
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ((*chosen)->tag_name, "v1.4.0");
  // With 1.4.0 already in use the same list offers nothing newer. That is a success holding an
  // empty optional, not an error.
  auto newest = download::fetch_release_info(**endpoint, "1.4.0", false);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_FALSE(*newest);
}

}  // namespace
}  // namespace kestrova::desktop::studio
