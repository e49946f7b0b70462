// The web search of a tool call over a real conversation store and the
// fixture account service in HTTPS with a certificate made for the test:
// records and replays, the service's replies and the request's limits, and
// stopping a search whose run stopped.

#include "kestrova/runtime/research/web_search.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../conversation/conversation_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/web_search_request.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using platform::credentials::MemoryBackend;
using test_support::AccountOverride;
using test_support::FixtureAccountService;
using namespace std::chrono_literals;
using Outcome = std::expected<json, std::string>;

// Sets just the query and the fresh flag. The other members keep their defaults, which show up in
// the body that the first test checks: no dates, max_results 5 and time_range "any".
tool_protocol::WebSearchInput input(std::string query, bool fresh = false) {
  tool_protocol::WebSearchInput search;
  search.query = std::move(query);
  search.fresh = fresh;
  return search;
}

// A complete reply with this status and body. Tests that need a slow or broken reply set
// head_delay or cut_after on the returned value before queueing it.
AccountOverride raw(unsigned status, std::string body) {
  AccountOverride override;
  override.status = status;
  override.body = std::move(body);
  return override;
}

// Each test gets its own service, credential store and running run, while the certificate is
// shared by the suite. A search starts on the test thread, runs as a coroutine on io_thread_ with
// pool_ at hand, and comes back through a future, so the test thread stays free to finish the run
// or inspect the service while a search is held.
class WebSearchTest : public conversation_testing::ConversationTest {
 protected:
  // Runs before the first fixture object is built, which matters because the initializer of
  // service_ already reads certificate_.
  static void SetUpTestSuite() { certificate_ = new test_support::TestCertificate("IP:127.0.0.1"); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  void SetUp() override {
    run = running();
    client_ = std::make_shared<account::AccountClient>(account::load_service_config(
        "instance-1", std::nullopt, service_->base_url(), certificate_->certificate(), {}, &store_));
    // Comes after client_ is made, because the credential is filed under the client's own
    // credential_target().
    sign_in();
    runtime->install_web_search(client_);
  }
  void TearDown() override {
    // Dropping the work guard lets io_.run() return once the remaining work is done. Without it
    // the join would wait forever, and without the join the destructor of a still joinable thread
    // would end the process.
    work_.reset();
    io_thread_.join();
  }

  void sign_in() { shared_->items[client_->credential_target()] = service_->sign_in("13800000001"); }

  std::future<Outcome> start_search(std::string call_key, tool_protocol::WebSearchInput search_input) {
    // The coroutine runs on io_thread_, and an exception leaving it is rethrown by the future's
    // get(). That get() must not be called on io_thread_, which would then wait for itself.
    return boost::asio::co_spawn(
        io_, web_search::search_for_call(runtime, pool_, run.id, std::move(call_key), std::move(search_input)),
        boost::asio::use_future);
  }
  // Blocks until the search has ended. A test that must act while the search is under way uses
  // start_search() instead.
  Outcome search(std::string call_key, tool_protocol::WebSearchInput search_input) {
    return start_search(std::move(call_key), std::move(search_input)).get();
  }

  // The next search is read and never answered.
  void hold_next_search() {
    AccountOverride held;
    held.silent = true;
    service_->queue("POST", "search", held);
  }
  // The connections the client closed while held, once one is (or 2 s passed).
  std::size_t closed_connections() {
    // Polls 200 times at 10 ms and stops at the first closed connection. After a timeout it
    // returns 0, so the caller's comparison fails instead of the test hanging.
    for (int tries = 0; tries < 200 && service_->closed_by_peer() == 0; ++tries) std::this_thread::sleep_for(10ms);
    return service_->closed_by_peer();
  }

  // Compares the whole path, so "search" does not count the "search/<id>/cancel" requests. The
  // results are copies, in the order in which requests() lists them.
  std::vector<test_support::AccountServiceRequest> posts(std::string_view path) const {
    std::vector<test_support::AccountServiceRequest> found;
    for (auto& request : service_->requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

  // Empty while the call's record is still open, that is, begun but without a stored answer.
  std::optional<std::string> stored_result(std::string_view call_key) {
    return store([&](core::Store& s) { return conversation_testing::ok(core::web_search::load_result_by_call(s.connection(), run.id, call_key)); })
        .result;
  }
  // Counts the rows of all runs and calls. The count is cast to TEXT because text() reads a
  // string, which stoul turns back into a number.
  std::size_t records() {
    return std::stoul(text("SELECT CAST(count(*) AS TEXT) FROM web_search_results"));
  }
  // A failed ASSERT here leaves only this helper; the test itself goes on with the failure
  // recorded.
  void set_mode(core::SearchMode mode) { ASSERT_TRUE(web_search::set_mode(*runtime, mode)); }
  // Queues a search reply as JSON in the fixture's state, whereas service_->queue() overrides a
  // whole HTTP reply with its status, delay and raw bytes.
  void queue_reply(json reply) {
    service_->with_state([&](test_support::AccountServiceState& state) { state.search_replies.push_back(reply); });
  }

  // Uses at() so that a result of the wrong shape throws and fails the test.
  static std::string text_of(const json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

  static test_support::TestCertificate* certificate_;
  core::Run run;
  // The credentials themselves. store_ builds its backends over this object, so what sign_in()
  // writes here, or a test clears, is what the client finds. It is declared before store_, whose
  // initializer copies the pointer.
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  std::unique_ptr<FixtureAccountService> service_ =
      std::make_unique<FixtureAccountService>(FixtureAccountService::Options{certificate_, std::nullopt, nullptr});
  std::shared_ptr<account::AccountClient> client_;
  base::WorkerPool pool_{4};
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no search has been started yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  // Declared last because the thread starts during construction and uses io_ at once; io_ and its
  // work guard must exist by then.
  std::thread io_thread_{[this] { io_.run(); }};
};

test_support::TestCertificate* WebSearchTest::certificate_ = nullptr;

TEST_F(WebSearchTest, ACallKeyIsSearchedOnceAndReplayedWithItsArguments) {
  auto first = search("call-1", input("沪深300"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->at("isError").get<bool>());
  const json answer = first->at("structuredContent");
  EXPECT_EQ(answer["result"]["items"].size(), 5u);
  // The text part is the structured answer serialized, so both forms carry the same data.
  EXPECT_EQ(text_of(*first), answer.dump());
  ASSERT_EQ(posts("search").size(), 1u);
  const json sent = posts("search")[0].json();
  EXPECT_EQ(sent["request_id"], answer["request_id"]);
  EXPECT_EQ(sent["fresh"], false);
  EXPECT_EQ(posts("search")[0].bearer().has_value(), true);
  // The service is given the input's members and the request's id in ascending order of the names.
  EXPECT_EQ(posts("search")[0].body,
            R"({"end_date":null,"fresh":false,"max_results":5,"query":"沪深300","request_id":")" +
                answer["request_id"].get<std::string>() + R"(","start_date":null,"time_range":"any"})");

  // The same key with the same arguments is answered from the store: the result is equal and the
  // service still has one request.
  auto again = search("call-1", input("沪深300"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(posts("search").size(), 1u);

  EXPECT_EQ(search("call-1", input("中证500")).error(), "同一搜索调用的参数已改变");
  // The effective fresh flag is part of the stored arguments.
  set_mode(core::SearchMode::fresh);
  // The input is unchanged, but fresh mode turns its effective flag from false to true, which no
  // longer matches the false stored for call-1.
  EXPECT_EQ(search("call-1", input("沪深300")).error(), "同一搜索调用的参数已改变");
  ASSERT_TRUE(search("call-2", input("沪深300")));
  EXPECT_EQ(posts("search").back().json()["fresh"], true);
  auto stored_arguments = store([&](core::Store& s) {
    return conversation_testing::ok(core::web_search::load_result_by_call(s.connection(), run.id, "call-2"));
  }).arguments;
  EXPECT_EQ(json::parse(stored_arguments)["fresh"], true);
  // The request id is added only to the body that is sent. Stored with the arguments, it would
  // become part of what a later call is compared with.
  EXPECT_FALSE(json::parse(stored_arguments).contains("request_id"));

  // Disabled refuses before the record, even a call with a stored answer.
  set_mode(core::SearchMode::disabled);
  EXPECT_EQ(search("call-1", input("沪深300")).error(), "网页搜索已关闭。");
  // An invalid input gets its check's text and leaves no record.
  set_mode(core::SearchMode::cached);
  const std::size_t before = records();
  EXPECT_EQ(search("call-3", input("")).error(), tool_protocol::kSearchQueryMessage);
  EXPECT_EQ(records(), before);
  // The two requests are the first searches of call-1 and call-2; the replay and the refusals sent
  // nothing.
  EXPECT_EQ(posts("search").size(), 2u);
}

TEST_F(WebSearchTest, WithoutAClientOrASignInTheRecordStaysOpen) {
  runtime->install_web_search(nullptr);
  // The record is begun before the client is looked for, so one row exists although nothing could
  // be sent.
  EXPECT_EQ(search("guest", input("黄金")).error(), "搜索服务尚未配置。");
  EXPECT_EQ(records(), 1u);

  runtime->install_web_search(client_);
  shared_->items.clear();
  EXPECT_EQ(search("guest", input("黄金")).error(), "网页搜索需要先登录 Kestrova。");
  EXPECT_TRUE(service_->requests().empty());
  sign_in();
  // The same key and arguments pick up the open record and complete it, so a failure before
  // sending does not use up the call key.
  ASSERT_TRUE(search("guest", input("黄金")));
  EXPECT_TRUE(stored_result("guest"));
}

TEST_F(WebSearchTest, RepliesAreCheckedBeforeTheyAreStored) {
  // A valid item, so that the cases built from it fail only for the property they change.
  const json good_item = {{"url", "https://example.test/a"}, {"title", "t"}, {"snippet", "s"}};
  auto succeeded = [](json items) {
    return json{{"state", "succeeded"}, {"cached", false}, {"result", {{"items", items}, {"fetched_at", "now"}}}};
  };
  json six = json::array();
  // One item more than the max_results of 5 that input() asks for.
  for (int index = 0; index < 6; ++index) six.push_back(good_item);
  json without_cached = succeeded(json::array({good_item}));
  without_cached.erase("cached");
  json other_id = succeeded(json::array());
  other_id["request_id"] = "00000000-0000-4000-8000-000000000000";
  const struct {
    json reply;
    std::string text;
  } cases[] = {
      {other_id, "搜索服务响应不匹配。"},
      {without_cached, "搜索服务响应不匹配。"},
      {succeeded(six), "搜索结果格式无效。"},
      {succeeded(json::array({{{"url", "ftp://example.test/"}, {"title", "t"}, {"snippet", "s"}}})), "搜索来源格式无效。"},
      {succeeded(json::array({{{"url", "https://me@example.test/"}, {"title", "t"}, {"snippet", "s"}}})),
       "搜索来源格式无效。"},
      {succeeded(json::array({{{"title", "t"}, {"snippet", "s"}}})), "搜索来源缺少链接。"},
      {succeeded(json::array({{{"url", "not a link"}, {"title", "t"}, {"snippet", "s"}}})), "搜索来源链接无效。"},
  };
  // All cases share one call key. A refused reply leaves the record without an answer, so the next
  // round sends a request again instead of replaying.
  for (const auto& c : cases) {
    queue_reply(c.reply);
    EXPECT_EQ(search("checked", input("债券")).error(), c.text) << c.reply.dump();
    EXPECT_FALSE(stored_result("checked"));
  }

  // Failure states are stored and replayed as they are.
  queue_reply({{"state", "daily_limit"}, {"cached", false}});
  // A failure state is still a value of the search: the outcome holds a result with isError set,
  // not an error string.
  auto limited = search("limited", input("债券"));
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->at("isError").get<bool>());
  EXPECT_EQ(text_of(*limited), "今日搜索额度已用完。");
  EXPECT_EQ(limited->at("structuredContent")["state"], "daily_limit");
  queue_reply({{"state", "pending"}, {"cached", true}});
  auto pending = search("pending", input("债券"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(text_of(*pending), "搜索尚未确认完成，请勿重复发起相同搜索。");
  // Even a pending state is final for its call key; the second call gets the stored result and
  // sends nothing.
  EXPECT_EQ(*search("pending", input("债券")), *pending);
  // Seven checked cases plus the first searches of "limited" and "pending" make nine requests.
  EXPECT_EQ(posts("search").size(), std::size(cases) + 2);
}

TEST_F(WebSearchTest, TheRequestBoundsItsReply) {
  const std::atomic<bool> never{false};
  // Calls the request layer directly, so no run, call key or record is involved and only the
  // handling of the HTTP reply is tested.
  auto post = [&](std::chrono::milliseconds total = web_search::kRequestTotal) {
    return web_search::request_blocking(*client_, "search", json::object(), never, total);
  };
  // Two braces and kReplyLimit - 2 spaces give exactly kReplyLimit bytes, the largest accepted
  // reply. One more space exceeds the limit, and with status 500 the size is still what gets
  // reported.
  const std::string padded = "{}" + std::string(web_search::kReplyLimit - 2, ' ');
  const struct {
    AccountOverride reply;
    std::optional<std::string> text;  // none: accepted
  } cases[] = {
      {raw(200, padded), std::nullopt},
      {raw(200, padded + " "), "搜索结果超出大小上限。"},
      {raw(500, padded + " "), "搜索结果超出大小上限。"},
      {raw(200, "{} \r\n"), std::nullopt},
      {raw(200, "{} x"), "搜索结果格式无效。"},
      {raw(300, "{}"), "账户服务暂时不可用，请稍后重试。"},
      {raw(429, R"({"code":"search_rate_limit","message":"slow"})"), "搜索过于频繁，请稍后重试。"},
  };
  for (const auto& c : cases) {
    service_->queue("POST", "search", c.reply);
    auto reply = post();
    if (!c.text) {
      EXPECT_TRUE(reply) << reply.error().message;
    } else {
      // Ends the test if the reply was accepted, since error() may not be read from an expected
      // that holds a value.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, *c.text);
    }
  }
}

TEST_F(WebSearchTest, ABrokenTransferSaysWhereItBroke) {
  const std::atomic<bool> never{false};
  // Each case on a path of its own: a late reply the fixture has not taken
  // yet when the client gives up must not be handed to the next request.
  AccountOverride late = raw(200, "{}");
  // The reply would start after 1500 ms but the request may take 500 ms in total, so the client
  // gives up before anything has arrived.
  late.head_delay = 1500ms;
  service_->queue("POST", "search/late", late);
  const auto gave_up = web_search::request_blocking(*client_, "search/late", json::object(), never, 500ms);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message, "搜索连接中断，无法确认结果。");
  AccountOverride cut = raw(200, R"({"state":"succeeded","cached":false})");
  // The reply breaks off after it has begun, which gets a different text from one that never
  // started.
  cut.cut_after = 5;
  service_->queue("POST", "search/cut", cut);
  const auto broken = web_search::request_blocking(*client_, "search/cut", json::object(), never);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "搜索结果传输中断。");
}

TEST_F(WebSearchTest, AnAbortEndsAHeldRequestAtOnce) {
  hold_next_search();
  std::atomic<bool> abort{false};
  // request_blocking() occupies the test thread, so the flag has to be set from another one. It
  // waits for the request to arrive first, so that the abort meets a request under way; after 5 s
  // it sets the flag regardless and the test cannot hang on it.
  std::thread stopper([&] {
    service_->wait_for_requests(1, 5s);
    abort = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = web_search::request_blocking(*client_, "search", json::object(), abort);
  // Joined before the checks, as the thread refers to the local abort flag.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(reply.error().message, "搜索连接中断，无法确认结果。");
  EXPECT_EQ(closed_connections(), 1u);
}

TEST_F(WebSearchTest, AStoppedRunCancelsItsSearch) {
  hold_next_search();
  auto pending = start_search("held", input("原油"));
  // The run may finish only once the service holds the request; otherwise the search could stop
  // before sending and there would be nothing to cancel.
  ASSERT_TRUE(service_->wait_for_requests(1, 5s));
  const auto stopped_at = std::chrono::steady_clock::now();
  finish(run, core::RunStatus::cancelled);
  const Outcome outcome = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2100ms);
  EXPECT_EQ(outcome.error(), "搜索已停止。");
  // The cancel path carries the request id of the held search. It is looked up right after the
  // outcome, so the cancel must have reached the service before the search returned.
  const auto cancels = posts("search/" + posts("search")[0].json()["request_id"].get<std::string>() + "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].json(), json::object());
  EXPECT_FALSE(stored_result("held"));
  EXPECT_EQ(closed_connections(), 1u);
}

TEST_F(WebSearchTest, ARunThatCannotBeLoadedAlsoCancels) {
  hold_next_search();
  auto pending = start_search("held", input("原油"));
  ASSERT_TRUE(service_->wait_for_requests(1, 5s));
  store([&](core::Store& s) {
    // With foreign keys enforced, rows that refer to the run could block its deletion or be
    // deleted along with it.
    conversation_testing::ok(s.connection().execute("PRAGMA foreign_keys=OFF"));
    conversation_testing::ok(s.connection().execute("DELETE FROM runs WHERE id=?1", run.id));
  });
  const Outcome outcome = pending.get();
  ASSERT_FALSE(outcome);
  // The error must differ from the text for a stopped run, since here the run's state could not be
  // read at all.
  EXPECT_NE(outcome.error(), "搜索已停止。");
  // Unlike the stopped run above, this waits for the cancel, which may arrive after the outcome.
  EXPECT_TRUE(service_->wait_for_requests(2, 3s));
  EXPECT_EQ(service_->requests().back().path.ends_with("/cancel"), true);
}

TEST_F(WebSearchTest, OverlappingCallsOfOneKeyShareTheStoredAnswer) {
  // The record is begun ahead, so both answers can carry its request id and
  // both come late enough that the calls overlap.
  json arguments = tool_protocol::to_json(input("白银"));
  const auto begun = store([&](core::Store& s) { return conversation_testing::ok(core::web_search::begin_web_search(s, run.id, "twin", arguments)); });
  for (const char* cached : {"false", "true"}) {
    AccountOverride late = raw(200, R"({"cached":)" + std::string(cached) + R"(,"request_id":")" + begun.request_id +
                                        R"(","state":"pending"})");
    // Both requests are sent before either is answered, so neither call can find a stored answer
    // at its start.
    late.head_delay = 300ms;
    service_->queue("POST", "search", late);
  }
  auto a = start_search("twin", input("白银"));
  auto b = start_search("twin", input("白银"));
  const Outcome first = a.get();
  const Outcome second = b.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(posts("search").size(), 2u);
  // The replies differ in "cached", so equal results mean that one call dropped its own reply for
  // the stored one. Which reply wins is left open.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(json::parse(*stored_result("twin")), first->at("structuredContent"));
}

TEST_F(WebSearchTest, ASetModeIsAnsweredWithOneRevision) {
  EXPECT_EQ(*web_search::settings(*runtime), core::SearchMode::cached);
  auto changes = subscribe_changes(*runtime);
  EXPECT_EQ(*web_search::set_mode(*runtime, core::SearchMode::fresh), core::SearchMode::fresh);
  EXPECT_TRUE(changes.try_recv());
  // Exactly one change is announced for the switch; a second one would still be in the channel
  // here.
  EXPECT_FALSE(changes.try_recv());
  EXPECT_EQ(*web_search::settings(*runtime), core::SearchMode::fresh);
  // Without its table the setting cannot be written, so set_mode() fails and must announce no
  // change.
  store([&](core::Store& s) { conversation_testing::ok(s.connection().execute("DROP TABLE search_settings")); });
  EXPECT_FALSE(web_search::set_mode(*runtime, core::SearchMode::cached));
  EXPECT_FALSE(changes.try_recv());
}

}  // namespace
}  // namespace kestrova::runtime
