// Account requests whose answer a front of the service loses: it reads the
// request whole on a connection that already carried an answer, hands it to
// the fixture account service, and then closes or resets the connection. The
// caller gets the connection text, and the request reached the service once,
// not again on a new connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/commerce.hpp"
#include "kestrova/runtime/account/web_search_request.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/closing_front.hpp"

namespace kestrova::runtime::account {
namespace {

using nlohmann::json;
using platform::credentials::MemoryBackend;
using test_support::ClosingFront;
using test_support::FixtureAccountService;
using namespace std::chrono_literals;

// Sends three account requests through a front that drops a chosen answer, then checks the error
// text and how often the front saw the request. The fixture signs in, puts the token where the
// client looks for it and seeds an order for that account. Commerce requests run as coroutines on
// the runner thread while the test thread waits on a future; the web search uses its own blocking
// call. In a round, an answered profile request comes first, then the loss is armed, then the case
// is sent.
constexpr std::string_view kOrder = "12345678-1234-4234-8234-123456789abc";

class LostAnswerTest : public ::testing::Test {
 public:
  LostAnswerTest() {
    // The body runs after the members are built, so front_ already has its URL; this replaces the
    // Unconfigured placeholder in client_.
    client_ = load_service_config("instance-1", std::nullopt, front_.base_url(), std::nullopt, {}, &store_,
                                  account_http::Limits{2000ms, 5000ms, 5000ms});
    const std::string token = service_.sign_in("13800000001");
    // store_ makes its backends over this same shared_ object, so the token placed here is what
    // the client's lookup finds.
    shared_->items[client_.credential_target()] = token;
    service_.with_state([&](test_support::AccountServiceState& state) {
      // The owner is looked up by token, so sign_in must have run before; at() throws for an
      // unknown token.
      state.orders[std::string(kOrder)] = {{"id", kOrder},
                                           {"account_id", state.tokens.at(token)},
                                           {"state", "pending"},
                                           {"created_at", "2026-01-01T00:00:00Z"}};
    });
  }
  ~LostAnswerTest() override {
    // The guard goes first: while it is held, io_.run() does not return and join() would wait
    // forever.
    work_.reset();
    runner_.join();
  }

  // The commerce request of `operation`, as the commerce command sends it.
  AccountResult<json> commerce(const json& operation) {
    // Both error returns leave before anything is sent, so the front's count would not move.
    auto record = commerce::read_request(operation);
    if (!record) return std::unexpected(AccountError::local(record.error()));
    auto service = commerce::service_request(*record);
    if (!service) return std::unexpected(service.error());
    // Blocks until runner_ has finished the coroutine, so it must not be called on runner_ itself.
    return boost::asio::co_spawn(io_,
                                 request_json(pool_, client_, service->method, std::move(service->path),
                                              std::move(service->body)),
                                 boost::asio::use_future)
        .get();
  }

  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  FixtureAccountService service_;
  ClosingFront front_{{service_.port(), {}, {}, ClosingFront::Framing::length, nullptr}};
  AccountClient client_{"x", Unconfigured{}};
  base::WorkerPool pool_{2};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  // Declared last because the thread starts at once and uses io_, which work_ must already keep
  // from running dry.
  std::thread runner_{[this] { io_.run(); }};
};

TEST_F(LostAnswerTest, TheCallerGetsTheConnectionTextAndTheServiceTheRequestOnce) {
  const std::string order = "/commerce/orders/" + std::string(kOrder);
  const struct {
    std::string label;
    std::string target;  // as the front sees it
    std::function<AccountResult<json>(LostAnswerTest&)> send;
    std::string_view text;
  } cases[] = {
      {"cancel", order + "/cancel",
       [](LostAnswerTest& t) { return t.commerce({{"operation", "cancel"}, {"id", kOrder}}); },
       account_http::kConnectFailed},
      {"order", order, [](LostAnswerTest& t) { return t.commerce({{"operation", "order"}, {"id", kOrder}}); },
       account_http::kConnectFailed},
      {"web search", "/search",
       [](LostAnswerTest& t) {
         // Stays false, so the search can end only by its own outcome, not by an abort.
         const std::atomic<bool> abort{false};
         return web_search::request_blocking(t.client_, "search", json{{"query", "沪深300"}}, abort);
       },
       web_search::kConnectionLost},
  };
  for (const auto loss : {ClosingFront::Loss::close, ClosingFront::Loss::reset}) {
    for (const auto& c : cases) {
      const std::string label = c.label + (loss == ClosingFront::Loss::close ? " close" : " reset");
      // An answered request leaves the kept-alive connection the next one takes.
      auto profile = commerce({{"operation", "profile"}});
      ASSERT_TRUE(profile) << label << ": " << profile.error().message;
      // Counted afresh because the targets repeat: "/search" goes from 0 to 1 in the close round
      // and from 1 to 2 in the reset round.
      const std::size_t before = front_.count(c.target);
      front_.lose_next_answer(loss, c.target);
      auto reply = c.send(*this);
      if (reply) {
        ADD_FAILURE() << label << " answered " << reply->dump();
      } else {
        EXPECT_EQ(reply.error().message, c.text) << label;
      }
      // A second attempt would give before + 2, a request that never arrived would leave before.
      EXPECT_EQ(front_.count(c.target), before + 1) << label;
      EXPECT_TRUE(front_.requests().back().lost) << label;
    }
  }
}

}  // namespace
}  // namespace kestrova::runtime::account
