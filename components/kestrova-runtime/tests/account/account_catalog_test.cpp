// The account client as the provider catalog refresh's source: its endpoint
// states and a download from the fixture account service.

#include "kestrova/runtime/account/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "../gateway/catalog_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::runtime::account {
namespace {

namespace asio = boost::asio;

// Takes the source through no address, a refused address and a working one, then uses the working
// one for a bare download and for a whole refresh into a folder.
TEST(AccountCatalogSource, EndpointStatesAndADownload) {
  base::WorkerPool pool(2);
  test_support::FixtureAccountService service;
  const std::string document = runtime::testing::mini_catalog().dump();
  service.with_state([&](test_support::AccountServiceState& state) { state.provider_catalog = document; });
  // Only the address varies between the cases; there is no settings file, extra certificate or
  // environment.
  const auto load = [](std::optional<std::string> address) {
    return load_service_config("instance-1", std::nullopt, std::move(address), std::nullopt, {});
  };
  EXPECT_TRUE(std::holds_alternative<catalog_remote::EndpointNotConfigured>(
      catalog_source(load(std::nullopt), pool)->catalog_endpoint()));
  // Plain HTTP is refused for a host that is not loopback, and this shows as an invalid endpoint,
  // not as a missing one.
  EXPECT_TRUE(std::holds_alternative<catalog_remote::EndpointInvalid>(
      catalog_source(load("http://a.test"), pool)->catalog_endpoint()));
  const auto source = catalog_source(load(service.base_url()), pool);
  const auto endpoint = source->catalog_endpoint();
  // Stops the test here on failure, since std::get below would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<catalog_remote::EndpointAddress>(endpoint));
  EXPECT_EQ(std::get<catalog_remote::EndpointAddress>(endpoint).base_url, service.base_url());

  asio::io_context io;
  // co_spawn only queues the coroutine. It runs inside io.run(), which returns when no work is
  // left, so get() then finds the future ready.
  auto downloaded = asio::co_spawn(io, source->download_catalog(), asio::use_future);
  io.run();
  EXPECT_EQ(downloaded.get(), document);

  runtime::testing::TempDir dir;
  auto refreshed = asio::co_spawn(io, catalog_remote::refresh(*source, dir.path()), asio::use_future);
  // The first run() ended for lack of work and left the context stopped. Without restart() the
  // second run() would return at once and refreshed.get() would wait for ever.
  io.restart();
  io.run();
  const CatalogRefresh outcome = refreshed.get();
  ASSERT_TRUE(std::holds_alternative<std::vector<CatalogProvider>>(outcome.catalog));
  // The fixture served the mini catalog as its document, so the two providers counted here have
  // been through download and parsing. The absent notice shows that the refresh had nothing to
  // report.
  EXPECT_EQ(std::get<std::vector<CatalogProvider>>(outcome.catalog).size(), 2u);
  EXPECT_FALSE(outcome.notice);
  EXPECT_EQ(service.requests().back().path, "models/catalog");
}

}  // namespace
}  // namespace kestrova::runtime::account
