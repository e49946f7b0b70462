/*
 * Runs the provider catalog's refresh against a scripted server on the loopback address and checks
 * which catalog wins: the local file, the download, the cached copy for that address or the
 * built-in one. A test queues its reply first, then run_refresh drives the coroutine to its end
 * with a FixtureSource that fetches over a plain socket. The provider count tells the catalogs
 * apart: one for one_provider_, two for mini_catalog and six for the built-in. The temporary
 * folder is the state that successive refreshes share. The last two tests call the cache functions
 * directly.
 */
#include "kestrova/runtime/gateway/catalog_remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "../gateway/catalog_testing.hpp"

namespace kestrova::runtime::catalog_remote_tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;
using test_support::UpstreamStep;
using testing::mini_catalog;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// GET "models/catalog" below the fixture's "/v1", read to the end of the
// connection; the texts are the account client's.
core::TextResult<std::string> catalog_remote_test_fetch(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // After five seconds without data recv gives up, so a silent server cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // If the connection fails, the reply stays empty and falls into the error below.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The request asks the server to close the connection, as the loop below takes the close for
    // the end of the reply.
    const std::string request = "GET /v1/models/catalog HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    // Zero means the peer has closed and a negative value is an error or the timeout. Both end the
    // loop.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  // "HTTP/1.1 " is nine characters long, so index 9 is the first digit of the status: 200 passes
  // and 503 does not. The size is checked before the index is used.
  if (head_end == std::string::npos || reply.size() < 12 || reply[9] != '2') {
    return std::unexpected(std::string("目录服务不可用"));
  }
  // The four bytes skipped are the blank line that ends the headers.
  return reply.substr(head_end + 4);
}

class FixtureSource final : public catalog_remote::CatalogSource {
 public:
  FixtureSource(catalog_remote::Endpoint endpoint, std::uint16_t port) : endpoint_(std::move(endpoint)), port_(port) {}
  catalog_remote::Endpoint catalog_endpoint() const override { return endpoint_; }
  asio::awaitable<core::TextResult<std::string>> download_catalog() const override {
    // The port is copied to a local so that the lambda on the worker thread does not refer to this
    // object.
    const std::uint16_t port = port_;
    // The socket calls block, so they run on the pool's thread. The io_context stays free
    // meanwhile to act on the time limit.
    co_return co_await pool_.run_blocking([port] { return catalog_remote_test_fetch(port); });
  }

 private:
  catalog_remote::Endpoint endpoint_;
  std::uint16_t port_;
  // Mutable because download_catalog is const but has to hand work to the pool.
  mutable base::WorkerPool pool_{1};
};

CatalogRefresh run_refresh(const catalog_remote::CatalogSource& source, const fs::path& root,
                           std::chrono::milliseconds limit = catalog_remote::kDownloadLimit) {
  asio::io_context io;
  // The coroutine is handed the caller's source and folder, often temporaries. They last until
  // run_refresh returns, which is after the coroutine has finished.
  auto outcome = asio::co_spawn(io, catalog_remote::refresh(source, root, limit), asio::use_future);
  // This thread is the only one to drive the io_context, so run must come before get, which would
  // otherwise wait forever. An exception from the coroutine comes out of get.
  io.run();
  return outcome.get();
}

std::size_t provider_count(const CatalogRefresh& refresh) {
  // The catalog holds either the providers or an error text. The text counts as 0, a number no
  // test expects, so an error cannot pass for a catalog.
  const auto* providers = std::get_if<std::vector<CatalogProvider>>(&refresh.catalog);
  return providers ? providers->size() : 0;
}

UpstreamScript catalog_reply(const std::string& body, std::chrono::milliseconds delay = 0ms) {
  UpstreamScript script;
  script.headers = {{"content-type", "application/json"}};
  // The wait goes in before the body, so the document arrives only after the delay. With the
  // default no wait is added.
  if (delay.count() > 0) script.body.push_back(UpstreamStep::wait(delay));
  script.body.push_back(UpstreamStep::send(body));
  return script;
}

class CatalogRemote : public ::testing::Test {
 protected:
  catalog_remote::Endpoint address() const { return catalog_remote::EndpointAddress{upstream_.base_url()}; }
  fs::path cache() const { return catalog_remote::cache_path(dir_.path(), upstream_.base_url()); }
  // The object is built directly in the caller's place, so the pool inside need not be movable.
  FixtureSource source() const { return FixtureSource(address(), upstream_.port()); }

  TempDir dir_;
  ScriptedUpstream upstream_;
  // A catalog of one provider, to tell the cache from a download.
  std::string one_provider_ = [] {
    nlohmann::json document = mini_catalog();
    // Index 1 is "beta", so only "alpha" stays.
    document["providers"].erase(1);
    return document.dump();
  }();
};

TEST_F(CatalogRemote, LocalFileWinsAndNothingIsDownloaded) {
  // The queued reply would work if it were fetched, and the count would then be 1 and not 2.
  upstream_.push(catalog_reply(one_provider_));
  write_file(dir_.path() / "provider-catalog.json", mini_catalog().dump());
  CatalogRefresh outcome = run_refresh(source(), dir_.path());
  EXPECT_EQ(provider_count(outcome), 2u);
  EXPECT_EQ(outcome.notice, catalog_remote::kLocalNotice);
  EXPECT_TRUE(outcome.authoritative);

  // A broken local file is not passed by: its own text.
  write_file(dir_.path() / "provider-catalog.json", "{}");
  // The text is valid JSON without the required fields. The refresh reports that and falls back to
  // neither the download nor the built-in catalog.
  outcome = run_refresh(source(), dir_.path());
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome.catalog));
  EXPECT_TRUE(std::get<std::string>(outcome.catalog).starts_with("provider-catalog.json 格式或字段错误"));
  EXPECT_EQ(outcome.notice, catalog_remote::kLocalNotice);
  // Checked after both runs: neither the good nor the broken local file led to a request.
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(CatalogRemote, EndpointStatesWithoutDownload) {
  // Port 0 is never used, since without an address there is no download.
  CatalogRefresh none = run_refresh(FixtureSource(catalog_remote::EndpointNotConfigured{}, 0), dir_.path());
  EXPECT_EQ(provider_count(none), 6u);
  EXPECT_FALSE(none.notice);
  EXPECT_TRUE(none.authoritative);
  CatalogRefresh invalid = run_refresh(FixtureSource(catalog_remote::EndpointInvalid{}, 0), dir_.path());
  EXPECT_EQ(provider_count(invalid), 6u);
  EXPECT_EQ(invalid.notice, catalog_remote::kInvalidServiceNotice);
  // An invalid address gives the same six providers as a missing one, but with a notice and not as
  // authoritative.
  EXPECT_FALSE(invalid.authoritative);
  CatalogRefresh unconfigured = run_refresh(*catalog_remote::unconfigured_source(), dir_.path());
  EXPECT_EQ(provider_count(unconfigured), 6u);
  EXPECT_TRUE(unconfigured.authoritative);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(CatalogRemote, DownloadIsUsedAndCached) {
  upstream_.push(catalog_reply(one_provider_));
  CatalogRefresh outcome = run_refresh(source(), dir_.path());
  EXPECT_EQ(provider_count(outcome), 1u);
  EXPECT_FALSE(outcome.notice);
  EXPECT_TRUE(outcome.authoritative);
  // The cache holds the body byte for byte, not a document written out anew.
  EXPECT_EQ(read_file(cache()), one_provider_);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/v1/models/catalog");
  // Nothing but the cache file is left in the folder.
  std::size_t entries = 0;
  // The iterator also lists names that start with a dot, so a leftover temporary file would be
  // counted.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(CatalogRemote, SlowReplyGivesTheCachedCatalog) {
  write_file(cache(), one_provider_);
  // The reply has two providers and the cache one, so the count shows which was used. It comes
  // after 1500 ms, ten times the limit of 150 ms below.
  upstream_.push(catalog_reply(mini_catalog().dump(), 1500ms));
  CatalogRefresh outcome = run_refresh(source(), dir_.path(), 150ms);
  EXPECT_EQ(provider_count(outcome), 1u);
  EXPECT_EQ(outcome.notice, catalog_remote::kCachedNotice);
  EXPECT_FALSE(outcome.authoritative);
  // The reply that came too late must not replace the cached copy.
  EXPECT_EQ(read_file(cache()), one_provider_);

  // Without a cache: the built-in catalog.
  fs::remove(cache());
  outcome = run_refresh(source(), dir_.path(), 150ms);
  EXPECT_EQ(provider_count(outcome), 6u);
  EXPECT_EQ(outcome.notice, catalog_remote::kBuiltinNotice);
  EXPECT_FALSE(outcome.authoritative);
}

TEST_F(CatalogRemote, InvalidDownloadLeavesTheCacheAlone) {
  write_file(cache(), one_provider_);
  nlohmann::json bad = mini_catalog();
  // The version is the only change to an otherwise valid document, so it alone causes the refusal.
  bad["schema_version"] = 2;
  upstream_.push(catalog_reply(bad.dump()));
  CatalogRefresh outcome = run_refresh(source(), dir_.path());
  EXPECT_EQ(provider_count(outcome), 1u);
  EXPECT_EQ(outcome.notice, catalog_remote::kCachedNotice);
  EXPECT_FALSE(outcome.authoritative);
  EXPECT_EQ(read_file(cache()), one_provider_);
}

TEST_F(CatalogRemote, UnwritableCacheStillGivesTheDownload) {
  // A folder at the cache's path makes the write fail for any user, whereas file permissions would
  // not stop root.
  fs::create_directories(cache());
  upstream_.push(catalog_reply(one_provider_));
  CatalogRefresh outcome = run_refresh(source(), dir_.path());
  EXPECT_EQ(provider_count(outcome), 1u);
  EXPECT_EQ(outcome.notice, catalog_remote::kCacheNotWrittenNotice);
  // The download itself was good, so the catalog stays authoritative. Only the notice tells of the
  // failed write.
  EXPECT_TRUE(outcome.authoritative);
  EXPECT_TRUE(fs::is_directory(cache()));
  // The temporary file went with the failure.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  // The one entry is the folder made above.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CatalogRemote, EveryServiceAddressHasItsOwnCache) {
  // A second server listens on its own port and so has its own address.
  ScriptedUpstream other;
  upstream_.push(catalog_reply(one_provider_));
  other.push(catalog_reply(mini_catalog().dump()));
  ASSERT_EQ(provider_count(run_refresh(source(), dir_.path())), 1u);
  FixtureSource second(catalog_remote::EndpointAddress{other.base_url()}, other.port());
  ASSERT_EQ(provider_count(run_refresh(second, dir_.path())), 2u);
  const fs::path other_cache = catalog_remote::cache_path(dir_.path(), other.base_url());
  EXPECT_NE(other_cache, cache());
  EXPECT_EQ(read_file(cache()), one_provider_);
  EXPECT_EQ(read_file(other_cache), mini_catalog().dump());
  // The name is 22 fixed characters plus 64 that come from the address, 86 in all.
  EXPECT_EQ(other_cache.filename().string().size(), std::string("provider-catalog-.json").size() + 64);

  // A third address that fails never shows another address's copy.
  UpstreamScript refused;
  // The fetch turns this status into an error. The folder holds two cached catalogs by now, but
  // neither belongs to this address, so the built-in one is used.
  refused.status = 503;
  refused.body = {UpstreamStep::send("{}")};
  ScriptedUpstream third;
  third.push(refused);
  CatalogRefresh outcome = run_refresh(FixtureSource(catalog_remote::EndpointAddress{third.base_url()}, third.port()),
                                       dir_.path());
  EXPECT_EQ(provider_count(outcome), 6u);
  EXPECT_EQ(outcome.notice, catalog_remote::kBuiltinNotice);
}

TEST(CatalogRemoteFiles, CacheReadsAndChecks) {
  TempDir dir;
  EXPECT_EQ(catalog_remote::read_cache(dir.path() / "missing.json").error(), "无法读取模型目录缓存");
  std::string text = mini_catalog().dump();
  // Spaces after a JSON document are allowed, so padding brings it to exactly the maximum size and
  // keeps it valid. One more space below is refused.
  text.resize(provider_catalog::kMaxBytes, ' ');
  write_file(dir.path() / "exact.json", text);
  EXPECT_TRUE(catalog_remote::read_cache(dir.path() / "exact.json"));
  text.push_back(' ');
  write_file(dir.path() / "over.json", text);
  EXPECT_EQ(catalog_remote::read_cache(dir.path() / "over.json").error(), "模型目录过大");
  // The byte 0xFF never occurs in UTF-8, and the error is about the encoding, not the JSON.
  EXPECT_EQ(catalog_remote::parse_cache("\xff").error(), "模型目录编码无效");
  EXPECT_EQ(catalog_remote::write_cache("relative.json", "x").error(), "目录缓存路径无效");
  // Missing parents are made.
  ASSERT_TRUE(catalog_remote::write_cache(dir.path() / "a" / "b" / "c.json", "bytes"));
  EXPECT_EQ(read_file(dir.path() / "a" / "b" / "c.json"), "bytes");
}

// What killed writers left beside the cache goes with the next write: the
// temporary files nobody holds, also those of earlier versions' writer; one
// that a writer still holds stays.
TEST(CatalogRemoteFiles, AWriteClearsTheTemporaryFilesOfKilledWriters) {
  TempDir dir;
  const fs::path cache = catalog_remote::cache_path(dir.path(), "https://account.example.test");
  const std::string earlier = "." + cache.filename().string() + ".Ab3xYz";
  write_file(dir.path() / earlier, "{\"pro");
  write_file(dir.path() / ".tmpQ1w2E3", "{\"pro");
  // The handle lives until the end of the test, so the file is still held while write_cache clears
  // the others.
  auto held = core::create_temporary_file(dir.path());
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(catalog_remote::write_cache(cache, "bytes"));
  // A set, because the order of a directory listing is not specified.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  // Exactly two names remain: both leftovers are gone, and so is any temporary file of this write
  // itself.
  EXPECT_EQ(names, (std::set<std::string>{cache.filename().string(), held->path.filename().string()}));
}

}  // namespace
}  // namespace kestrova::runtime::catalog_remote_tests
