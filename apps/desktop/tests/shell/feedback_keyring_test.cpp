// feedback_submit through the in-process invoke entry against the fixture
// account service over loopback, signed in with a token in the Secret
// Service of a private D-Bus session (tests/support/with-keyring).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/closing_front.hpp"
#include "shell/commands.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using test_support::AccountOverride;
using test_support::FixtureAccountService;

// Runs the feedback commands from the invoke entry to a loopback account service and back. The
// fixture stores a sign-in credential, starts the shell and seeds one thread holding a finished
// run with a question and its answer. Each test prepares a draft for that answer, submits it, and
// compares three places: the command's answer, the draft row in the store and the records the
// service kept. The address and the credential must be in place before the shell starts, since the
// signed-in profile is chosen during startup.
inline constexpr std::string_view kFeedbackProfile =
    R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})";

class FeedbackKeyringTest : public ::testing::Test {
 protected:
  // Where the desktop reaches the service.
  virtual std::string address() const { return base_url; }

  // The client built here is used for its credential target, so the token lands under the entry
  // the shell looks up for the same instance and address. The virtual address() is called here,
  // not in a constructor, so a derived fixture's override takes effect.
  void SetUp() override {
    folder.variables["KESTROVA_SERVER_URL"] = address();
    client = runtime::account::load_service_config(folder.variables["KESTROVA_INSTANCE_ID"], std::nullopt, address(),
                                                   std::nullopt, {});
    ASSERT_TRUE(runtime::credential_store::write(client.credential_target(), service->sign_in("13800000000")));
    HeadlessShell& shell = desktop.make();
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    auto profiles = shell.state<runtime::RuntimeProfiles>();
    // Any scope but guest shows that startup found the stored token. The rows below then go into
    // the signed-in profile's store, the one the commands read.
    ASSERT_NE(profiles->scope(), "guest");
    runtime = profiles->lease()->shared_runtime();
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
        "VALUES('t','workspace-default','会话',1,1,'manual')");
    // The run is stored as already succeeded, with the profile JSON bound as ?1. The reply r1-a
    // inserted next belongs to it and is the one every test rates.
    sql("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,finished_at) "
        "VALUES('r1','t','r1','succeeded',?1,'问题',1000,2000)",
        kFeedbackProfile);
    sql("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
        "VALUES('r1-u','t','r1',1,'user','问题',0),('r1-a','t','r1',2,'assistant','回答',0)");
  }
  // The keyring entries live outside the fixture's folder, so they are removed by hand. The
  // results are discarded, so a removal that fails does not fail the test.
  void TearDown() override {
    (void)runtime::credential_store::remove(client.credential_target());
    (void)runtime::credential_store::remove(client.credential_target() + "/profile");
  }

  template <class... P>
  void sql(std::string_view statement, const P&... params) {
    auto done = runtime->with_store([&](core::Store& store) { return store.connection().execute(statement, params...); });
    ASSERT_TRUE(done) << done.error().display();
  }
  // Reads the draft's stored JSON directly, bypassing the commands. If the read gives no value,
  // the text "null" is parsed instead, so the caller gets a JSON null.
  json payload(const std::string& id) {
    return json::parse(runtime
                           ->with_store([&](core::Store& store) {
                             return store.connection().query_row(
                                 "SELECT payload FROM reply_feedback_drafts WHERE id=?1",
                                 [](const core::Row& row) { return row.text(0); }, id);
                           })
                           .value_or("null"));
  }
  InvokeOutcome call(std::string name, json args) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args), 30s);
  }
  // Returns the submission id, which is also the id of the draft row that payload() reads. A
  // helper that returns a value cannot use ASSERT, so a failed prepare is recorded with EXPECT and
  // yields an empty string when the answer is no string.
  std::string prepare() {
    const InvokeOutcome prepared = call("feedback_prepare", {{"thread", "t"}, {"reply", "r1-a"}});
    EXPECT_TRUE(prepared.ok) << prepared.value;
    return prepared.value.is_string() ? prepared.value.get<std::string>() : std::string();
  }

  // Held by pointer so that a test can destroy the service midway. Members are built in
  // declaration order, so the service exists before the address is taken from it.
  std::unique_ptr<FixtureAccountService> service = std::make_unique<FixtureAccountService>();
  // A copy of the address, still usable after the service is gone.
  const std::string base_url = service->base_url();
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  // A placeholder until SetUp assigns the configured client, which needs the folder's instance id
  // and address().
  runtime::account::AccountClient client{"x", runtime::account::Unconfigured{}};
  std::shared_ptr<runtime::ProfileRuntime> runtime;
};

TEST_F(FeedbackKeyringTest, AnAcceptedSubmissionStoresTheRatingAndAServiceErrorKeepsTheDraftFrozen) {
  const std::string id = prepare();
  const json form = {{"submission", id}, {"rating", "negative"}, {"reason", "unclear"}, {"details", " 细节 "}};
  AccountOverride refused;
  refused.status = 429;
  refused.body = R"({"error":{"code":"rate_limited","message":"slow down"}})";
  // The queued override answers one submission with 429; the next one reaches the service's normal
  // handling.
  service->queue("POST", "feedback/replies", refused);
  const InvokeOutcome first = call("feedback_submit", form);
  EXPECT_FALSE(first.ok);
  EXPECT_TRUE(call("feedback_rating", {{"thread", "t"}, {"reply", "r1-a"}}).value.is_null());
  // Taken after the refusal, so the submitted_at compared below is the one fixed by the first
  // attempt, not by the retry.
  const json frozen = payload(id);

  const InvokeOutcome accepted = call("feedback_submit", form);
  ASSERT_TRUE(accepted.ok) << accepted.value;
  EXPECT_TRUE(accepted.value.is_null());
  EXPECT_EQ(call("feedback_rating", {{"thread", "t"}, {"reply", "r1-a"}}).value, "negative");
  const auto sent = service->with_state([](auto& state) { return state.feedback; });
  // Two submissions were made but one record is kept: the attempt answered with 429 left none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["submission_id"], id);
  EXPECT_EQ(sent[0]["submitted_at"], frozen["submitted_at"]);
  // The form sent the details with a space on each side; the record carries them trimmed.
  EXPECT_EQ(sent[0]["details"], "细节");
  EXPECT_EQ(sent[0]["client_version"], "0.3.3");
  EXPECT_TRUE(call("feedback_clear", {{"thread", "t"}, {"reply", "r1-a"}}).ok);
  EXPECT_TRUE(call("feedback_rating", {{"thread", "t"}, {"reply", "r1-a"}}).value.is_null());
}

TEST_F(FeedbackKeyringTest, AnUnreachableServiceAnswersTheUnconfirmedTextAndARetrySendsTheSameRecord) {
  const std::string id = prepare();
  const json form = {{"submission", id}, {"rating", "positive"}, {"reason", nullptr}, {"details", "很好"}};
  service.reset();  // nothing listens on its port any more
  const std::string unconfirmed = "提交结果暂未确认，请重试。重复提交不会生成重复记录。";
  EXPECT_EQ(call("feedback_submit", form).value, unconfirmed);
  const json frozen = payload(id);
  EXPECT_EQ(call("feedback_submit", form).value, unconfirmed);
  const json again = payload(id);
  EXPECT_EQ(again["submission_id"], frozen["submission_id"]);
  EXPECT_EQ(again["submitted_at"], frozen["submitted_at"]);
  json other = form;
  other["details"] = "别的";
  // The failed submission has already fixed the draft's content, so changed details under the same
  // id are turned down with another text than the unconfirmed one.
  EXPECT_EQ(call("feedback_submit", other).value, "此次提交已冻结，请重试或重新打开评价");
}

// A front of the service reads the submission whole on a kept-alive
// connection, hands it on, and closes the connection without its answer:
// the page gets the unconfirmed text, and the service the record once.
class FeedbackFrontKeyringTest : public FeedbackKeyringTest {
 protected:
  std::string address() const override { return front.base_url(); }
  // Built after the base members, because it needs the running service's port to forward to.
  test_support::ClosingFront front{{service->port(), {}, {}, test_support::ClosingFront::Framing::length, nullptr}};
};

TEST_F(FeedbackFrontKeyringTest, ALostAnswerIsUnconfirmedAndTheRecordWentOutOnce) {
  const std::string id = prepare();
  const json form = {{"submission", id}, {"rating", "positive"}, {"reason", nullptr}, {"details", "很好"}};
  // A refused submission first: the retry goes on the connection its answer left.
  AccountOverride refused;
  refused.status = 429;
  refused.body = R"({"error":{"code":"rate_limited","message":"slow down"}})";
  service->queue("POST", "feedback/replies", refused);
  EXPECT_FALSE(call("feedback_submit", form).ok);
  // Set only after the refused attempt, so the loss hits the second submission.
  front.lose_next_answer(test_support::ClosingFront::Loss::close, "/feedback/replies");
  EXPECT_EQ(call("feedback_submit", form).value, "提交结果暂未确认，请重试。重复提交不会生成重复记录。");
  // One refused and one lost: the count of 2 also shows that the lost request was not quietly sent
  // again.
  EXPECT_EQ(front.count("/feedback/replies"), 2u);
  const auto seen = front.requests();
  // Searches from the end, because the refused submission went to the same target earlier.
  const auto last = std::find_if(seen.rbegin(), seen.rend(), [](const auto& r) { return r.target == "/feedback/replies"; });
  ASSERT_NE(last, seen.rend());
  EXPECT_TRUE(last->lost);
  // The record as the service receives it: a free value, its members in ascending order of their
  // names (the stored draft keeps the record's order), and so are a pair's.
  EXPECT_EQ(shell_top_level_keys(last->body),
            (std::vector<std::string>{"client_version", "context", "details", "rating", "reason", "reply_id",
                                      "schema_version", "submission_id", "submitted_at", "target_index"}))
      << last->body;
  // With members in name order, "answer" opens its object, so the brace directly before it shows
  // the order inside the nested pair.
  EXPECT_NE(last->body.find(R"({"answer":)"), std::string::npos) << last->body;
  EXPECT_EQ(service->with_state([](auto& state) { return state.feedback.size(); }), 1u);
  // The service holds the record, yet no rating is stored locally, because the answer that would
  // confirm it never arrived.
  EXPECT_TRUE(call("feedback_rating", {{"thread", "t"}, {"reply", "r1-a"}}).value.is_null());
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
