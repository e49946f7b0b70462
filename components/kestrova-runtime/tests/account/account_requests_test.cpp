// Account requests over real loopback sockets, against the fixture account
// service in plain HTTP and in HTTPS with a certificate made for the test.

#include "kestrova/runtime/account/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::runtime::account {
namespace {

using platform::credentials::MemoryBackend;
using test_support::AccountOverride;
using test_support::FixtureAccountService;
using namespace std::chrono_literals;

// Short limits keep the tests for silent and stalled replies quick. The silence test expects a
// wait of at least 1400 ms, just under the 1500 ms given here, so the two have to be changed
// together.
constexpr account_http::Limits kShort{1000ms, 1500ms, 1500ms};

// The parameter picks the transport: false is plain HTTP, true is HTTPS. GoogleTest builds a new
// fixture object for each test, so credentials, queued replies and recorded requests do not carry
// over; only the certificate is shared.
class AccountRequestsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before the first fixture object is built, which matters because the initializer of
  // `service_` reads `certificate_`.
  static void SetUpTestSuite() { certificate_ = new test_support::TestCertificate("IP:127.0.0.1"); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  bool https() const { return GetParam(); }

  // Under plain HTTP no extra certificate file is handed to the client at all.
  std::optional<std::filesystem::path> ca() const {
    if (!https()) return std::nullopt;
    return certificate_->certificate();
  }

  // The client gets the address of `store_`, not a copy, so a client made here is meant to stay
  // within the test body, where the fixture is still alive.
  AccountClient client(account_http::Limits limits = kShort) {
    return load_service_config("instance-1", std::nullopt, service_->base_url(), ca(), {}, &store_, limits);
  }

  // Stores `token` as the sign-in of `c`.
  void sign_in(const AccountClient& c, const std::string& token) { shared_->items[c.credential_target()] = token; }

  std::string last_header(const std::string& name) const {
    const auto requests = service_->requests();
    if (requests.empty()) return "<no request>";
    const auto found = requests.back().headers.find(name);
    return found == requests.back().headers.end() ? "<none>" : found->second;
  }

  static test_support::TestCertificate* certificate_;
  // The state behind the memory backend, held apart from it so that tests can plant tokens in
  // `items` or set `failures` directly. It has to be declared before `store_`, whose initializer
  // captures it.
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  // The factory makes a new backend on each call, but they all work on the same shared state, so a
  // token planted by a test is visible to whichever backend reads next.
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  std::unique_ptr<FixtureAccountService> service_ = std::make_unique<FixtureAccountService>(
      FixtureAccountService::Options{GetParam() ? certificate_ : nullptr, std::nullopt, nullptr});
};

test_support::TestCertificate* AccountRequestsTest::certificate_ = nullptr;

// Fills in status and body and leaves the other fields at their defaults; tests that need a
// redirect header or a cut body set those on the returned value.
AccountOverride reply(unsigned status, std::string body) {
  AccountOverride override;
  override.status = status;
  override.body = std::move(body);
  return override;
}

// The client is made before the token is stored and still sends it on its second request, so the
// credential is looked up per request and not fixed at construction.
TEST_P(AccountRequestsTest, TokenGoesOutAsBearerOnlyWhenStored) {
  auto c = client();
  auto anonymous = request_text_blocking(c, Method::get, "commerce/catalog");
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  EXPECT_EQ(last_header("authorization"), "<none>");
  EXPECT_EQ(last_header("user-agent"), "Kestrova/0.3.3");
  EXPECT_EQ(last_header("accept"), "<none>");

  const std::string token = service_->sign_in("13800000001");
  sign_in(c, token);
  auto session = request_text_blocking(c, Method::put, "account/profile", nlohmann::json{{"display_name", "小明"}});
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(last_header("authorization"), "Bearer " + token);
  EXPECT_EQ(last_header("content-type"), "application/json");
  EXPECT_EQ(service_->requests().back().method, "PUT");
  // Compared as parsed JSON, so the check does not depend on how the body was spaced or escaped.
  EXPECT_EQ(nlohmann::json::parse(service_->requests().back().body), (nlohmann::json{{"display_name", "小明"}}));
  EXPECT_EQ(nlohmann::json::parse(*session)["display_name"], "小明");
}

// This process's connections to the loopback `port` (the client's ends, found by their remote
// port in /proc/net/tcp), each as whether its descriptor is close-on-exec.
std::vector<bool> requests_connections_to(std::uint16_t port) {
  // Two tables are joined by inode: the TCP table knows ports but not descriptors, and
  // `/proc/self/fd` knows descriptors but not ports.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Drops the heading line of the table.
  std::getline(table, line);
  char remote_port[8];
  // The table writes ports as four upper-case hex digits, so port 8080 becomes `:1F90`. Colon,
  // digits and terminator take 6 of the 8 bytes.
  std::snprintf(remote_port, sizeof remote_port, ":%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State `01` is an established connection. The fixture service runs in this same process, and
    // its end has the port as the local one, so matching the remote address keeps only the
    // client's end.
    if (remote.ends_with(remote_port) && state == "01") inodes.insert(inode);
  }
  std::vector<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read, as can happen with other threads at
    // work; the error code turns that into a skipped entry instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    // Cuts the inode out of the link text: `socket:[12345]` has 14 characters, and 14 - 9 = 5 of
    // them from position 8 give `12345`.
    if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
    // The entry's file name is the descriptor number. If the flags cannot be read, the descriptor
    // counts as not close-on-exec, so the test fails rather than passes.
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    found.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  return found;
}

TEST_P(AccountRequestsTest, TheConnectionKeptForTheNextRequestIsNotInheritedByAChild) {
  auto c = client();
  ASSERT_TRUE(request_text_blocking(c, Method::get, "commerce/catalog"));
  // Demands exactly one entry that is true. An empty list fails as well, so the connection must
  // still be open after the reply, not merely be flagged correctly.
  EXPECT_EQ(requests_connections_to(service_->port()), std::vector<bool>{true});
}

TEST_P(AccountRequestsTest, RepliesByStatusAndBody) {
  auto c = client();
  // A queued reply answers one matching request; after that the fixture service replies in its own
  // way again, which the `session_expired` check further down relies on.
  service_->queue("POST", "auth/logout", reply(204, ""));
  auto empty = request_text_blocking(c, Method::post, "auth/logout");
  ASSERT_TRUE(empty);
  EXPECT_EQ(last_header("content-type"), "<none>");  // a POST without a body has no type
  EXPECT_EQ(service_->requests().back().body, "");
  // An empty 204 reads as JSON null, while the empty 200 below is an invalid reply. A caller that
  // expects a record refuses the null too, as the next check shows.
  EXPECT_EQ(read_json_reply(*empty), nlohmann::json(nullptr));
  EXPECT_EQ(read_reply<AccountSession>(*empty, read_account_session).error().message, "账户服务响应无效，请稍后重试。");

  service_->queue("GET", "auth/session", reply(200, ""));
  auto blank = request_text_blocking(c, Method::get, "auth/session");
  ASSERT_TRUE(blank);
  EXPECT_EQ(read_json_reply(*blank).error().message, "账户服务响应无效，请稍后重试。");

  service_->queue("GET", "auth/session", reply(200, "null\r\n"));
  EXPECT_EQ(read_json_reply(*request_text_blocking(c, Method::get, "auth/session")), nlohmann::json(nullptr));

  // The redirect points back at the same service, so following it would be recorded as a further
  // request. A count of `before + 1` shows that the 302 itself was taken as the final answer.
  const std::size_t before = service_->requests().size();
  AccountOverride moved = reply(302, "");
  moved.headers.emplace_back("location", service_->base_url() + "auth/session");
  service_->queue("GET", "auth/session", moved);
  auto redirected = request_text_blocking(c, Method::get, "auth/session");
  EXPECT_EQ(redirected.error(), (AccountError{"request_failed", "账户服务暂时不可用，请稍后重试。", 0}));
  EXPECT_EQ(service_->requests().size(), before + 1);

  EXPECT_EQ(request_text_blocking(c, Method::get, "auth/session").error().code, "session_expired");

  service_->queue("GET", "commerce/orders", reply(200, "[]"));
  // The query is sent as written: `%3A` is neither decoded to a colon nor escaped again to
  // `%253A`.
  ASSERT_TRUE(request_text_blocking(c, Method::get, "commerce/orders?before=2026-01-01T00%3A00%3A00Z"));
  EXPECT_EQ(service_->requests().back().target, "/commerce/orders?before=2026-01-01T00%3A00%3A00Z");
}

// Separates the two failure texts: no response head at all means the service could not be reached,
// while a head followed by a missing or partial body means the reply broke off.
TEST_P(AccountRequestsTest, SilenceAndBrokenBodiesHaveTheirTexts) {
  auto c = client();
  AccountOverride silent;
  silent.silent = true;
  service_->queue("GET", "auth/session", silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request_text_blocking(c, Method::get, "auth/session").error(),
            account_http::connection_failed("无法连接账户服务，请稍后重试。"));
  // Shows that the client waited for its time limit; a connection refused at once would give the
  // same text much sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);

  AccountOverride head_only = reply(200, R"({"ok":true})");
  // Sends the head and none of the body, then keeps the connection open, so only the time limit
  // can end the request. The case after it sends 5 body bytes and then cuts the reply.
  head_only.cut_after = 0;
  head_only.hold_after_cut = true;
  service_->queue("GET", "auth/session", head_only);
  EXPECT_EQ(request_text_blocking(c, Method::get, "auth/session").error(),
            account_http::connection_failed("账户服务响应中断，请重试。"));

  AccountOverride cut = reply(200, R"({"account":{"id":"a"}})");
  cut.cut_after = 5;
  service_->queue("GET", "auth/session", cut);
  EXPECT_EQ(request_text_blocking(c, Method::get, "auth/session").error(),
            account_http::connection_failed("账户服务响应中断，请重试。"));
}

TEST_P(AccountRequestsTest, ARefusedPortCannotBeReached) {
  // The address is taken before the service is destroyed, since `client()` reads it from
  // `service_` and could not be used afterwards.
  std::string address = service_->base_url();
  service_.reset();
  const auto c = load_service_config("instance-1", std::nullopt, address, ca(), {}, &store_, kShort);
  EXPECT_EQ(request_text_blocking(c, Method::get, "auth/session").error(),
            account_http::connection_failed("无法连接账户服务，请稍后重试。"));
}

TEST_P(AccountRequestsTest, AFailingStoreWinsOverTheConfiguration) {
  // Two things are wrong at once here, a store that cannot be read and a client without a service
  // address. The store's error is the one reported, so the credential is read before the
  // configuration is looked at.
  shared_->failures.read = 5;
  const auto unconfigured = load_service_config("instance-1", std::nullopt, std::nullopt, std::nullopt, {}, &store_);
  EXPECT_EQ(request_text_blocking(unconfigured, Method::get, "auth/session").error(),
            AccountError::local("无法读取登录凭据，请稍后重试。"));
  // Only the store recovers; the same client now reports the missing configuration.
  shared_->failures = {};
  EXPECT_EQ(request_text_blocking(unconfigured, Method::get, "auth/session").error(),
            AccountError::local("登录服务暂未配置，请稍后重试。"));
}

TEST_P(AccountRequestsTest, CatalogIsReadUpToItsLimit) {
  auto c = client();
  auto endpoint = *c.service();
  // The limit is 512 * 1024 = 524288 bytes and is inclusive: a body of exactly that size is
  // returned whole, and one byte more is refused instead of being shortened.
  service_->queue("GET", "models/catalog", reply(200, std::string(524288, 'c')));
  auto exact = account_http::catalog(*endpoint);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 524288u);
  service_->queue("GET", "models/catalog", reply(200, std::string(524289, 'c')));
  EXPECT_EQ(account_http::catalog(*endpoint).error(), "目录响应过大");
  // This body is over the limit as well, yet the error is that of the status, so a refused reply
  // is recognised before its size counts.
  service_->queue("GET", "models/catalog", reply(500, std::string(524289, 'e')));
  EXPECT_EQ(account_http::catalog(*endpoint).error(), "目录服务不可用");
  AccountOverride cut = reply(200, std::string(1000, 'c'));
  cut.cut_after = 10;
  service_->queue("GET", "models/catalog", cut);
  EXPECT_EQ(account_http::catalog(*endpoint).error(), "目录下载中断");
  EXPECT_EQ(last_header("authorization"), "<none>");
}

TEST_P(AccountRequestsTest, AwaitedRequestsRunOnTheWorkerPool) {
  base::WorkerPool pool(2);
  boost::asio::io_context io;
  // Keeps `io.run()` from returning while nothing is queued yet; without it the runner thread
  // could finish before the first coroutine is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto c = client();
  sign_in(c, service_->sign_in("13800000002"));
  // `get()` blocks the test's own thread until the coroutine is done, which is why the io context
  // runs on a separate one.
  auto reply = boost::asio::co_spawn(io, request_json(pool, c, Method::get, "auth/session"), boost::asio::use_future).get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["account"]["phone_masked"], "138****0002");
  auto listed = boost::asio::co_spawn(io, catalog(pool, c), boost::asio::use_future).get();
  EXPECT_EQ(*listed, R"({"providers":[]})");
  // The guard has to go before the join, otherwise `run()` would not return and the join would
  // wait for ever.
  work.reset();
  runner.join();
}

// Runs the whole suite once per transport and ends the test names in `Http` or `Https`.
INSTANTIATE_TEST_SUITE_P(Transports, AccountRequestsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// The extra certificate is trusted by the account client made with it and by no other.
TEST(AccountTrust, TheTestAuthorityIsTrustedOnlyWithItsFile) {
  test_support::TestCertificate certificate("IP:127.0.0.1");
  FixtureAccountService service(FixtureAccountService::Options{&certificate, std::nullopt, nullptr});
  auto shared = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store([shared] { return std::make_unique<MemoryBackend>(shared); });
  const auto with = load_service_config("i", std::nullopt, service.base_url(), certificate.certificate(), {}, &store, kShort);
  // Differs from `with` only in lacking the certificate file, so the failure below comes from
  // trust alone. A refused handshake is reported with the same text as an unreachable service.
  const auto without = load_service_config("i", std::nullopt, service.base_url(), std::nullopt, {}, &store, kShort);
  EXPECT_TRUE(request_text_blocking(with, Method::get, "commerce/catalog"));
  EXPECT_EQ(request_text_blocking(without, Method::get, "commerce/catalog").error(),
            account_http::connection_failed("无法连接账户服务，请稍后重试。"));

  // A file of two certificates: each block counts.
  test_support::TestCertificate other("IP:127.0.0.1");
  profiles_testing::TempDir dir;
  // The certificate the service uses comes second on purpose: loading only the first block of the
  // file would leave the connection untrusted.
  profiles_testing::write_file(dir.path() / "both.pem", profiles_testing::read_file(other.certificate()) +
                                                            profiles_testing::read_file(certificate.certificate()));
  const auto both = load_service_config("i", std::nullopt, service.base_url(), dir.path() / "both.pem", {}, &store, kShort);
  EXPECT_TRUE(request_text_blocking(both, Method::get, "commerce/catalog"));

  auto transfer = http_client();
  ASSERT_TRUE(transfer);
  account_http::HttpClient::Request request;
  request.url = service.base_url() + "commerce/catalog";
  request.total = 1500ms;
  // Clients that trust the certificate have already succeeded in this process, and a plain
  // transfer still gets no reply, so the extra trust does not spread beyond the client it was
  // given to.
  EXPECT_EQ((*transfer)->perform(request).error(), account_http::HttpClient::Failure::no_reply);
}

}  // namespace
}  // namespace kestrova::runtime::account
