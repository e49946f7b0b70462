// Hosted model requests against the fixture account service: the path by
// the body's shape, the headers, a stream read while the service still holds
// it, the refusals by status and the time limits.

#include "kestrova/runtime/account/account_model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/model_provider.hpp"

namespace kestrova::runtime::account_model {
namespace {

namespace asio = boost::asio;
using account::AccountClient;
using platform::credentials::MemoryBackend;
using test_support::AccountOverride;
using test_support::FixtureAccountService;
using test_support::UpstreamStep;
using namespace std::chrono_literals;

// Runs each test over HTTP and over HTTPS, chosen by the bool parameter. The I/O context runs on a
// thread of its own, so the test thread can block on a future while coroutines go on.
class AccountModelTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { certificate_ = new test_support::TestCertificate("IP:127.0.0.1"); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  // Dropping the guard lets io_.run() return once its work is done; otherwise join() would not
  // come back. The join has to happen here, because destroying a thread that is still joinable
  // ends the program and the thread uses io_.
  ~AccountModelTest() override {
    work_.reset();
    runner_.join();
  }

  // The extra certificate is passed only for HTTPS. The last of the three limits is the total one,
  // which TheTotalLimitCutsALongStream shortens.
  AccountClient client(std::optional<std::string> address, account_http::Limits limits = {2000ms, 2000ms, 20000ms}) {
    std::optional<std::filesystem::path> ca;
    if (GetParam()) ca = certificate_->certificate();
    return account::load_service_config("instance-1", std::nullopt, address, ca, {}, &store_, limits);
  }

  // Puts the token straight into the memory store, so the client makes no sign-in request of its
  // own. The client has to be built first, because the entry's name comes from its credential
  // target, which depends on the address.
  AccountClient signed_in(account_http::Limits limits = {2000ms, 2000ms, 20000ms}) {
    auto c = client(service_->base_url(), limits);
    token_ = service_->sign_in("13800000009");
    shared_->items[c.credential_target()] = token_;
    return c;
  }

  // Blocks the calling thread until the coroutine has finished on the runner thread, and passes on
  // any exception. Called from the runner thread itself it would wait for ever.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Returns as soon as there is a reply, while its body may still be streaming; the tests read the
  // body afterwards with next().
  account::AccountResult<HostedReply> send(const AccountClient& c, nlohmann::json body, std::string key = "key-1") {
    return run(bearer(pool_, c, std::move(body), std::move(key)));
  }

  static test_support::TestCertificate* certificate_;
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  // Held by pointer so that a test can stop the service early by resetting it.
  std::unique_ptr<FixtureAccountService> service_ = std::make_unique<FixtureAccountService>(
      FixtureAccountService::Options{GetParam() ? certificate_ : nullptr, std::nullopt, nullptr});
  std::string token_;
  base::WorkerPool pool_{2};
  asio::io_context io_;
  // Keeps io_.run() from returning while no coroutine is queued, as is the case before the first
  // request and between requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Declared last, so the context and the guard exist before the thread starts to use them.
  std::thread runner_{[this] { io_.run(); }};
};

test_support::TestCertificate* AccountModelTest::certificate_ = nullptr;

// Only an object with "messages" at its top level goes to chat completions. An array or a string
// holding that word, or the key nested under "input", goes to responses.
TEST(AccountModelPaths, ThePathFollowsTheBodyShape) {
  EXPECT_EQ(path_for(nlohmann::json{{"messages", nlohmann::json::array()}, {"model", "m"}}), "model/v1/chat/completions");
  EXPECT_EQ(path_for(nlohmann::json{{"input", "hi"}, {"model", "m"}}), "model/v1/responses");
  EXPECT_EQ(path_for(nlohmann::json::array({"messages"})), "model/v1/responses");
  EXPECT_EQ(path_for(nlohmann::json("messages")), "model/v1/responses");
  EXPECT_EQ(path_for(nlohmann::json{{"input", {{"messages", 1}}}}), "model/v1/responses");
}

TEST_P(AccountModelTest, TheRequestCarriesTheSignInAndTheKey) {
  auto c = signed_in();
  auto reply = send(c, nlohmann::json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}, "idem-7");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200u);
  EXPECT_EQ(reply->content_type(), "text/event-stream");
  std::string body;
  // next() has three outcomes: an error, an empty optional at the end of the body, or a piece. The
  // pieces are joined before the search, since a marker may be split between two of them.
  for (;;) {
    auto piece = run(reply->next());
    ASSERT_TRUE(piece) << piece.error();
    if (!*piece) break;
    body += **piece;
  }
  EXPECT_NE(body.find("[DONE]"), std::string::npos);
  const auto request = service_->requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "model/v1/chat/completions");
  EXPECT_EQ(request.headers.find("authorization")->second, "Bearer " + token_);
  EXPECT_EQ(request.headers.find("idempotency-key")->second, "idem-7");
  EXPECT_EQ(request.headers.find("content-type")->second, "application/json");
  EXPECT_EQ(nlohmann::json::parse(request.body)["model"], "m");

  // The service refuses the same key again.
  auto again = send(c, nlohmann::json{{"input", "hi"}}, "idem-7");
  // The second body has another shape and so another path, yet it is refused: the key counts
  // across both paths. Status 409 becomes the code model_http_409 with a fixed text.
  EXPECT_EQ(again.error(), (account::AccountError{"model_http_409", "模型请求已记录，请在账户页检查用量；本次未重复调用。", 0}));
  EXPECT_EQ(service_->requests().back().path, "model/v1/responses");
}

// Shows that pieces are passed on as they arrive. The service holds the stream behind a gate after
// the first event, so a client that waited for the whole body would not get past the first next().
TEST_P(AccountModelTest, TheFirstEventArrivesWhileTheServiceHoldsTheStream) {
  auto c = signed_in();
  service_->set_model_stream({UpstreamStep::send("data: first\n\n"), UpstreamStep::wait_gate(1),
                              UpstreamStep::send("data: second\n\n")});
  auto reply = send(c, nlohmann::json{{"input", "hi"}});
  ASSERT_TRUE(reply) << reply.error().message;
  auto first = run(reply->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: first\n\n");
  // Opened only after the first event has been checked, so the second cannot have been sent before
  // then.
  service_->open_gate(1);
  std::string rest;
  for (;;) {
    auto piece = run(reply->next());
    ASSERT_TRUE(piece) << piece.error();
    if (!*piece) break;
    rest += **piece;
  }
  EXPECT_EQ(rest, "data: second\n\n");
}

// The credential is looked up before the configuration is judged. Without a token the answer is
// "sign in first", both for no address and for a refused one; the missing address shows only once
// a token is stored.
TEST_P(AccountModelTest, NotSignedInComesBeforeTheConfiguration) {
  EXPECT_EQ(send(client(std::nullopt), nlohmann::json{{"input", "x"}}).error(),
            account::AccountError::local("使用 Kestrova 模型需要先登录。"));
  EXPECT_EQ(send(client("http://a.test"), nlohmann::json{{"input", "x"}}).error().message, "使用 Kestrova 模型需要先登录。");
  // Makes reads of the memory store fail, which has to give a text of its own and not pass for
  // being signed out. The failure is cleared below, because the last case needs a working read.
  shared_->failures.read = 5;
  EXPECT_EQ(send(client(std::nullopt), nlohmann::json{{"input", "x"}}).error().message, "无法读取登录凭据，请稍后重试。");
  shared_->failures = {};
  auto unconfigured = client(std::nullopt);
  // A client without an address still has a credential target, so a token can be stored for it.
  shared_->items[unconfigured.credential_target()] = "tok";
  EXPECT_EQ(send(unconfigured, nlohmann::json{{"input", "x"}}).error().message, "登录服务暂未配置，请稍后重试。");
}

// The code carries the actual status, while the text comes from a fixed table. 404, 500 and 302
// share the general text, and the redirect is reported as a refusal like the others.
TEST_P(AccountModelTest, RefusalsByStatusLeaveTheBodyUnread) {
  auto c = signed_in();
  const std::vector<std::pair<unsigned, std::string>> statuses = {
      {401, "登录已过期，请重新登录。"},
      {402, "账户模型额度不足，请补充额度或切换其他模型。"},
      {403, "账户当前无法使用 Kestrova 模型，请检查账户状态。"},
      {409, "模型请求已记录，请在账户页检查用量；本次未重复调用。"},
      {413, "模型输入内容过大，请减少上下文。"},
      {422, "Kestrova 模型暂不支持这些输入或参数。"},
      {429, "Kestrova 模型服务繁忙，请稍后重试。"},
      {503, "Kestrova 模型服务暂未启用，请选择其他模型。"},
      {404, "Kestrova 模型服务暂不可用，请检查用量记录后再重试。"},
      {500, "Kestrova 模型服务暂不可用，请检查用量记录后再重试。"},
      {302, "Kestrova 模型服务暂不可用，请检查用量记录后再重试。"},
  };
  for (const auto& [status, text] : statuses) {
    AccountOverride refusal;
    refusal.status = status;
    // A body that never ends: reading it would hang the request.
    refusal.body = R"({"code":"invalid_code","message":"x"})" + std::string(64, ' ');
    // The service stops after 10 bytes and keeps the connection open, so the error can come only
    // from the status. The code inside the body must not appear in it.
    refusal.cut_after = 10;
    refusal.hold_after_cut = true;
    service_->queue("POST", "model/v1/responses", refusal);
    EXPECT_EQ(send(c, nlohmann::json{{"input", "x"}}).error(),
              (account::AccountError{"model_http_" + std::to_string(status), text, 0}))
        << status;
  }
}

// The token stays in the memory store after the service is gone, so the request passes the sign-in
// check and fails at the connection.
TEST_P(AccountModelTest, ARefusedPortIsALostConnection) {
  auto c = signed_in();
  service_.reset();
  EXPECT_EQ(send(c, nlohmann::json{{"input", "x"}}).error(),
            account::AccountError::local("Kestrova 模型连接中断，请检查用量记录后再重试。"));
}

// The total limit of 1200 ms also covers the body: the reply and its first event arrive in time,
// then the service goes silent and the next read is cut off with an error.
TEST_P(AccountModelTest, TheTotalLimitCutsALongStream) {
  auto c = signed_in({2000ms, 2000ms, 1200ms});
  service_->set_model_stream({UpstreamStep::send("data: first\n\n"), UpstreamStep::hold()});
  const auto started = std::chrono::steady_clock::now();
  auto reply = send(c, nlohmann::json{{"input", "hi"}});
  ASSERT_TRUE(reply) << reply.error().message;
  auto first = run(reply->next());
  ASSERT_TRUE(first && *first);
  auto cut = run(reply->next());
  EXPECT_EQ(cut.error(), "Kestrova 模型连接中断，请检查用量记录后再重试。");
  // The floor lies a little under the limit to leave room for timer differences; it shows that the
  // stream was not cut early. The clock was started before the request, so the whole exchange is
  // counted.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1100ms);
}

TEST_P(AccountModelTest, TheGatewaysViewOfTheAccount) {
  // Has to come before signed_in(). Both clients have the same instance and address, hence the
  // same credential target, and a stored token would make this one signed in too.
  auto view = hosted_account(client(service_->base_url()));
  EXPECT_EQ(view->bearer(core::ModelProtocol::responses).error().message, "使用 Kestrova 模型需要先登录。");
  auto c = signed_in();
  view = hosted_account(c);
  auto request = view->bearer(core::ModelProtocol::chat_completions);
  ASSERT_TRUE(request) << request.error().message;
  // bearer() here gives the address and header to use without sending anything. The base address
  // ends in a slash, so the path is simply appended.
  EXPECT_EQ(request->url, service_->base_url() + "model/v1/chat/completions");
  ASSERT_EQ(request->headers.size(), 1u);
  EXPECT_EQ(request->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer " + token_}));
  // The gateway gets the same code and text for a status as a direct request does.
  EXPECT_EQ(view->refusal(402).code, "model_http_402");
  EXPECT_EQ(view->refusal(402).message, "账户模型额度不足，请补充额度或切换其他模型。");
}

// With a model upstream the service passes the provider's stream on.
TEST(AccountModelRelay, TheServiceRelaysToTheModelUpstream) {
  // Declared before the service that forwards to it, so it is also destroyed after it.
  test_support::FixtureModelProvider provider({"你", "好"});
  FixtureAccountService service(FixtureAccountService::Options{nullptr, provider.base_url(), nullptr});
  auto shared = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store([shared] { return std::make_unique<MemoryBackend>(shared); });
  const auto c = account::load_service_config("i", std::nullopt, service.base_url(), std::nullopt, {}, &store);
  shared->items[c.credential_target()] = service.sign_in("13800000010");
  base::WorkerPool pool(1);
  asio::io_context io;
  // The guard and the separate thread play the same part as in the fixture: the get() calls below
  // block this thread, so something else has to run the context.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto reply = asio::co_spawn(io, bearer(pool, c, nlohmann::json{{"model", "m"}, {"input", "hi"}}, "k"),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(reply) << reply.error().message;
  std::string body;
  for (;;) {
    auto piece = asio::co_spawn(io, reply->next(), asio::use_future).get();
    ASSERT_TRUE(piece) << piece.error();
    if (!*piece) break;
    body += **piece;
  }
  // The guard has to go first, since run() does not return while it is held and join() would wait
  // for it.
  work.reset();
  runner.join();
  EXPECT_NE(body.find("response.completed"), std::string::npos);
  ASSERT_EQ(provider.requests().size(), 1u);
  // The service's own model/v1/responses reaches the provider as /v1/responses, and the input
  // arrives unchanged.
  EXPECT_EQ(provider.requests()[0].target, "/v1/responses");
  EXPECT_EQ(nlohmann::json::parse(provider.requests()[0].body)["input"], "hi");
}

// The parameter false gives tests ending in Http and true gives Https, so a failure names the
// transport.
INSTANTIATE_TEST_SUITE_P(Transports, AccountModelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace kestrova::runtime::account_model
