// The fixture account service through the account client: a phone sign-in
// from code to sign-out, a WeChat scan whose state the test sets, commerce
// through the service requests of the records, added routes and a scripted
// cut.

#include <gtest/gtest.h>

#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/commerce.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::runtime::account {
namespace {

using platform::credentials::MemoryBackend;
using test_support::AccountServiceReply;
using test_support::AccountServiceRequest;
using test_support::AccountServiceState;
using test_support::FixtureAccountService;
using namespace std::chrono_literals;

// Runs a real AccountClient against a fixture service that lives in the same test object, so
// requests travel the client's own path and come back as AccountResult values. A test passes a
// token in one of two ways: explicitly through call(), or by placing it in the in-memory
// credential items, where request_text_blocking finds it under the client's credential target.
// Lines the service announces are collected in announced_. Members are built in declaration order,
// and the client comes last because it takes the service's base URL and a pointer to the store.
class AccountServiceTest : public ::testing::Test {
 protected:
  // Sends with exactly the token given, or with none, and takes nothing from the credential store.
  // The sign-in routes are used this way, and so are requests made with a wrong token. The double
  // dereference relies on the client having a valid service configuration.
  AccountResult<std::string> call(std::optional<std::string_view> token, Method method, std::string_view path,
                                  const std::optional<nlohmann::json>& body = std::nullopt) {
    return request_anonymous_blocking(**client_.service(), token, method, path, body);
  }

  // Declared ahead of service_, together with the mutex, because the service's callback captures
  // this and writes to both. Members are destroyed in reverse order, so the list and its lock
  // outlive the service that may still call back.
  std::vector<std::string> announced_;
  std::mutex announced_mutex_;
  FixtureAccountService service_{FixtureAccountService::Options{nullptr, std::nullopt, [this](const std::string& line) {
                                                                  // Keeps two announcements from changing the vector
                                                                  // at the same time if the callback is entered from
                                                                  // different threads.
                                                                  std::lock_guard lock(announced_mutex_);
                                                                  announced_.push_back(line);
                                                                }}};
  // Holds the stored items and the scripted failures. The factory below makes a new MemoryBackend
  // on request, and what was written survives because the backends are given this one object.
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  // Keeps the address of store_, so the store has to be declared earlier and must not be moved
  // while the client exists.
  AccountClient client_ = load_service_config("instance-1", std::nullopt, service_.base_url(), std::nullopt, {}, &store_);
};

TEST_F(AccountServiceTest, PhoneSignInFromCodeToSignOut) {
  auto challenge = read_reply<SmsChallenge>(*call(std::nullopt, Method::post, "auth/sms", nlohmann::json{{"phone", "13912345678"}}),
                                            read_sms_challenge);
  ASSERT_TRUE(challenge);
  // The code is taken from the fixture by challenge id and not from the announced line, which
  // makes the comparison of the announcement below an independent check.
  const std::string code = service_.code_of(challenge->challenge_id);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(announced_.back(), "短信验证码 13912345678：" + code);

  // The wrong code has seven characters while the real one has six, so it cannot match by chance.
  // The same challenge then signs in with the right code, which shows that one failed attempt does
  // not use the challenge up.
  EXPECT_EQ(call(std::nullopt, Method::post, "auth/login",
                 nlohmann::json{{"challenge_id", challenge->challenge_id}, {"code", "000000x"}})
                .error()
                .message,
            "验证码错误或已过期，请重新获取。");
  auto login = read_reply<LoginResult>(*call(std::nullopt, Method::post, "auth/login",
                                             nlohmann::json{{"challenge_id", challenge->challenge_id}, {"code", code}}),
                                       read_login_result);
  ASSERT_TRUE(login);
  // Of 13912345678 the first three digits and the last four stay, and the four between them become
  // asterisks.
  EXPECT_EQ(login->session.account.phone_masked, "139****5678");
  // Copies the characters out of the secret, since view() only refers to text that login owns.
  const std::string token(login->token.view());

  // The stored token is what the signed-in requests present.
  shared_->items[client_.credential_target()] = token;
  auto session = read_reply<AccountSession>(*request_text_blocking(client_, Method::get, "auth/session"),
                                            read_account_session);
  ASSERT_TRUE(session);
  // The service must return the same record for the token as it gave at sign-in, expiry included.
  EXPECT_EQ(*session, login->session);

  // A successful sign-out has the JSON text null as its body, and the text request hands it back
  // unparsed.
  EXPECT_EQ(*request_text_blocking(client_, Method::post, "auth/logout"), "null");
  // Compares the whole error, so a change to the code, the message or the last value fails here.
  EXPECT_EQ(request_text_blocking(client_, Method::get, "auth/session").error(),
            (AccountError{"session_expired", "登录已过期，请重新登录。", 0}));
}

// The proof returned with a new scan takes the place of the token: polling and completing both
// present it. The scan goes from waiting to ready to consumed.
TEST_F(AccountServiceTest, AScanSetReadyPollsSoAndCompletes) {
  auto created = read_reply<CreatedScan>(
      *call(std::nullopt, Method::post, "auth/wechat", nlohmann::json{{"client_id", "c-1"}}), read_created_scan);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->scan.state, "waiting");
  // The image is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(created->scan.image);
  EXPECT_TRUE(created->scan.image->starts_with("data:image/"));
  const std::string proof(created->proof->view());
  const std::string path = "auth/wechat/" + created->scan.id;

  // A wrong proof is refused without spoiling the scan, which is polled and completed with the
  // right proof afterwards.
  EXPECT_EQ(call("wrong", Method::get, path).error().code, "invalid_scan");
  service_.set_scan_state(created->scan.id, "ready");
  EXPECT_EQ(read_reply<WechatScan>(*call(proof, Method::get, path), read_wechat_scan)->state, "ready");
  auto login = read_reply<LoginResult>(*call(proof, Method::post, path + "/complete",
                                             nlohmann::json{{"action", "continue"}, {"verification", nullptr}}),
                                       read_login_result);
  ASSERT_TRUE(login);
  // Completing marks the scan consumed but does not remove it, so the same proof can still read
  // its state.
  EXPECT_EQ(read_reply<WechatScan>(*call(proof, Method::get, path), read_wechat_scan)->state, "consumed");

  // The printed address marks a new scan scanned.
  auto second = read_reply<CreatedScan>(
      *call(std::nullopt, Method::post, "auth/wechat", nlohmann::json{{"client_id", "c-2"}}), read_created_scan);
  EXPECT_EQ(announced_.back(), "微信扫码地址：" + service_.scan_address(second->scan.id));
  // The address starts with the service's base URL. Cutting off that many characters leaves the
  // relative path that call() expects.
  ASSERT_TRUE(call(std::nullopt, Method::get, service_.scan_address(second->scan.id).substr(service_.base_url().size())));
  EXPECT_EQ(read_reply<WechatScan>(*call(second->proof->view(), Method::get, "auth/wechat/" + second->scan.id),
                                   read_wechat_scan)
                ->state,
            "ready");
}

// Follows one purchase through its identifiers: checkout returns a session without an order,
// mock_scan takes the session's id and returns the pending order, and mock_pay takes the order's
// id.
TEST_F(AccountServiceTest, CommerceOrdersThroughTheirServiceRequests) {
  // Obtains a token directly from the fixture, without the code exchange, and stores it where the
  // client looks for it.
  shared_->items[client_.credential_target()] = service_.sign_in("13900000000");
  // Takes a front-end record through the steps read_request, service_request, the HTTP call and
  // read_json_reply. A failed reply is recorded with its record and becomes a null value, so an
  // empty result is not dereferenced.
  const auto send = [&](const nlohmann::json& record) -> nlohmann::json {
    auto request = commerce::service_request(*commerce::read_request(record));
    EXPECT_TRUE(request);
    auto reply = request_text_blocking(client_, request->method, request->path, request->body);
    EXPECT_TRUE(reply) << record.dump() << ": " << (reply ? "" : reply.error().message);
    return reply ? *read_json_reply(*reply) : nlohmann::json();
  };
  const auto catalog = send({{"operation", "catalog"}});
  EXPECT_EQ(catalog["payment_mode"], "mock");
  const auto session = send({{"operation", "checkout"}, {"sku_id", "basic-365"}, {"revision", "r1"}, {"request_id", "q-1"}});
  EXPECT_TRUE(session["order"].is_null());
  const auto scanned = send({{"operation", "mock_scan"}, {"id", session["id"]}});
  const std::string order_id = scanned["order"]["id"];
  EXPECT_EQ(scanned["order"]["state"], "pending");
  EXPECT_EQ(send({{"operation", "mock_pay"}, {"id", order_id}})["state"], "paid");
  EXPECT_EQ(send({{"operation", "profile"}})["grants"][0]["product_id"], "basic");
  // The product is 50,000,000, which fits an int.
  EXPECT_EQ(send({{"operation", "model_wallet"}})["available_micro_cny"], 5000 * 10000);
  EXPECT_EQ(send({{"operation", "orders"}})["items"].size(), 1u);
  // The same attempt again is the same order.
  send({{"operation", "checkout"}, {"sku_id", "basic-365"}, {"revision", "r1"}, {"request_id", "q-1"}});
  EXPECT_EQ(send({{"operation", "orders"}})["items"].size(), 1u);
  // Built outside send because send expects success. The new request id q-2 keeps this attempt
  // apart from q-1, so the refusal comes from revision r0, where the accepted checkout had r1.
  auto stale = commerce::service_request(
      *commerce::read_request({{"operation", "checkout"}, {"sku_id", "basic-365"}, {"revision", "r0"}, {"request_id", "q-2"}}));
  EXPECT_EQ(request_text_blocking(client_, stale->method, stale->path, stale->body).error().message,
            "套餐信息已更新，请重新确认价格。");
}

TEST_F(AccountServiceTest, AddedRoutesSeeTheAccountOfTheToken) {
  // The braces match one path segment, which reaches the handler as params.at(0). For
  // data/catalog/r-9 that is r-9.
  service_.add_route("GET", "data/catalog/{}", [](AccountServiceState& state, const AccountServiceRequest& request) {
    const auto account = state.account_of(request);
    if (!account) return AccountServiceReply::error(401, "unauthorized", "x");
    return AccountServiceReply::json({{"account", *account}, {"release", request.params.at(0)}});
  });
  const std::string token = service_.sign_in("13700000000");
  // Looks the account up inside with_state and returns a copy, so no reference into the service's
  // state leaves the callback.
  const std::string account = service_.with_state([&](AccountServiceState& state) { return state.tokens.at(token); });
  auto reply = call(token, Method::get, "data/catalog/r-9");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(nlohmann::json::parse(*reply), (nlohmann::json{{"account", account}, {"release", "r-9"}}));
  // The handler answers 401 with the code unauthorized, yet the client reports session_expired:
  // for this status the client's own code replaces the one in the body.
  EXPECT_EQ(call(std::nullopt, Method::get, "data/catalog/r-9").error().code, "session_expired");
  EXPECT_EQ(call(std::nullopt, Method::get, "data/nothing").error().message, "账户服务暂时不可用，请稍后重试。");
}

TEST_F(AccountServiceTest, AScriptedCutClosesEarly) {
  test_support::AccountOverride cut;
  // A complete session record, so the error below has to come from the cut and not from unreadable
  // content.
  cut.body = R"({"account":{"id":"a","phone_masked":"p","created_at":"c"},"expires_at":"e"})";
  cut.cut_after = 12;
  service_.queue("GET", "auth/session", cut);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("t", Method::get, "auth/session").error(), account_http::connection_failed("账户服务响应中断，请重试。"));
  // The failure must follow from the closed connection and not from a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The override was used once.
  EXPECT_EQ(call("t", Method::get, "auth/session").error().code, "session_expired");
  // A late head within the limit still answers.
  test_support::AccountOverride late;
  late.body = "{}";
  late.head_delay = 300ms;
  service_.queue("GET", "commerce/catalog", late);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(*call(std::nullopt, Method::get, "commerce/catalog"), "{}");
  // The lower bound proves that the delay took place, so the successful answer really was a late
  // one.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  const auto log = service_.requests();
  // Two session requests and one catalog request. Requests answered by a queued override are
  // logged like the others.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].headers.find("authorization")->second, "Bearer t");
}

}  // namespace
}  // namespace kestrova::runtime::account
