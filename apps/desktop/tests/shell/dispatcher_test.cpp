// The dispatcher on the headless shell with the real start-up and runtime:
// one table of (phase, profile, switching, name, profileScope) -> answer,
// with the "login-required" events each row causes and the leases back to 0.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/json_reader.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/command_access.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

// Gives a profile switch an account client with a fixed namespace. It holds no state, so clone()
// can return a fresh object instead of copying this one.
class DispatchNamespaceClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/account"; }
  std::shared_ptr<runtime::AccountClient> clone() const override {
    return std::make_shared<DispatchNamespaceClient>();
  }
};

// Bounds the wait, so a command that never answers fails the test instead of hanging it in get().
// The function returns a value and so cannot use ASSERT; after a timeout the caller goes on with a
// default outcome, and its own checks are likely to fail too.
InvokeOutcome dispatch_wait(std::future<InvokeOutcome> future) {
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return {};
  }
  return future.get();
}

// Each test gets a started desktop with nobody signed in. The folder comes before the desktop,
// which is constructed from it. Commands go in through call(), while profile switches bypass the
// dispatcher and run directly on the runtime's executor.
class DispatcherTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use `profiles`
  // without checking it again.
  void SetUp() override {
    HeadlessShell& made = desktop.make();
    ASSERT_TRUE(made.start());
    ASSERT_TRUE(shell_answer(made.invoke("startup_wait")).ok);
    profiles = made.state<runtime::RuntimeProfiles>();
    ASSERT_TRUE(profiles);
  }
  HeadlessShell& shell() { return desktop.shell(); }

  // Sends one command in-process and blocks for its answer. Without arguments it sends an empty
  // object, not null.
  InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return dispatch_wait(invoke_in_process(shell(), std::move(name), CommandPayload::of(std::move(args))));
  }
  // Hands back the future instead of waiting, so a test can look at the shell while the switch is
  // still under way. No account means a switch to the guest.
  std::future<std::expected<void, SwitchFailure>> start_switch(std::optional<std::string> account) {
    return asio::co_spawn(desktop.runtime().executor(),
                          profile_state::switch_profile(shell(), client, std::move(account)), asio::use_future);
  }
  // ASSERT_TRUE leaves only this helper when the switch fails; the calling test carries on.
  void sign_in(std::string account) { ASSERT_TRUE(start_switch(std::move(account)).get()); }
  // Counts over all events recorded so far, so a single call is measured by the difference between
  // two counts.
  int login_events() {
    int count = 0;
    for (const auto& event : desktop.shell().events()) count += event.name == events::kLoginRequired;
    return count;
  }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<runtime::AccountClient> client = std::make_shared<DispatchNamespaceClient>();
};

// An empty answer means that only `ok` is checked, as for startup_status. login_events is the
// number the row itself adds, not a running total.
struct DispatchRow {
  std::string label;
  StartupPhase phase;
  bool signed_in;
  std::string name;
  nlohmann::json scope;  // null: no profileScope; "stale": a scope other than the active one
  bool ok;
  std::string answer;  // "<scope>" for the active scope
  int login_events;
};

// The rows also pin the order of the checks. An unknown name while loading gets the starting text,
// so the phase comes before the name. For a guest it gets the login text, so the sign-in comes
// before the name too. A guest with a stale scope gets the scope text and no login event, so the
// scope comes before the sign-in.
TEST_F(DispatcherTest, OneTableOfPhaseProfileNameAndScope) {
  // Some rows show exemptions: account_send_code with a stale scope and wechat_poll as a guest
  // both get as far as their missing argument. The exemption goes by the exact command, as
  // identity_wechat_poll still needs a sign-in. A scope of "" or 5 counts as no scope.
  const std::vector<DispatchRow> rows{
      {"loading submit", StartupPhase::loading, true, "submit", nullptr, false, std::string(kStartingText), 0},
      {"error submit", StartupPhase::error, true, "submit", nullptr, false, std::string(kStartingText), 0},
      {"closing submit", StartupPhase::closing, true, "submit", nullptr, false, std::string(kStartingText), 0},
      {"loading unknown", StartupPhase::loading, true, "no_such", nullptr, false, std::string(kStartingText), 0},
      {"loading status", StartupPhase::loading, true, "startup_status", nullptr, true, "", 0},
      {"goal_x", StartupPhase::ready, true, "goal_x", nullptr, false, "Command goal_x not found", 0},
      {"Submit", StartupPhase::ready, true, "Submit", nullptr, false, "Command Submit not found", 0},
      {"guest wechat_poll", StartupPhase::ready, false, "wechat_poll", nullptr, false,
       invalid_args_text("id", "wechat_poll", "command wechat_poll missing required key id"), 0},
      {"guest studio_status", StartupPhase::ready, false, "studio_status", nullptr, true, "", 0},
      {"guest studio_view", StartupPhase::ready, false, "studio_view", nullptr, false, std::string(kLoginRequired), 1},
      {"guest identity_wechat_poll", StartupPhase::ready, false, "identity_wechat_poll", nullptr, false,
       std::string(kLoginRequired), 1},
      {"guest submit", StartupPhase::ready, false, "submit", nullptr, false, std::string(kLoginRequired), 1},
      {"guest unknown", StartupPhase::ready, false, "no_such", nullptr, false, std::string(kLoginRequired), 1},
      {"stale account_send_code", StartupPhase::ready, true, "account_send_code", "stale", false,
       invalid_args_text("phone", "account_send_code", "command account_send_code missing required key phone"), 0},
      {"stale profile_scope", StartupPhase::ready, true, "profile_scope", "stale", false, std::string(kScopeSwitched), 0},
      {"unscoped profile_scope", StartupPhase::ready, true, "profile_scope", nullptr, true, "<scope>", 0},
      {"empty scope", StartupPhase::ready, true, "profile_scope", "", true, "<scope>", 0},
      {"number scope", StartupPhase::ready, true, "profile_scope", 5, true, "<scope>", 0},
      {"guest stale submit", StartupPhase::ready, false, "submit", "stale", false, std::string(kScopeSwitched), 0},
  };
  // Follows the profile the shell is on. It starts as the guest, and a switch runs only when a row
  // needs the other kind of profile, so neighbouring rows share a sign-in.
  bool signed_in = false;
  for (const DispatchRow& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.signed_in != signed_in) {
      if (row.signed_in) {
        sign_in("account-1");
      } else {
        ASSERT_TRUE(start_switch(std::nullopt).get());
      }
      signed_in = row.signed_in;
    }
    // Set for each row, because the phase of the row before stays in force otherwise.
    shell().state<Startup>()->set_phase(row.phase);
    nlohmann::json args = nlohmann::json::object();
    if (row.scope == "stale") {
      // Picks a text that differs from the active scope on either side: "guest" while signed in,
      // "0123" as the guest.
      args["profileScope"] = signed_in ? "guest" : "0123";
    } else if (!row.scope.is_null()) {
      // A null scope leaves the key out altogether; "" and 5 are sent as they stand.
      args["profileScope"] = row.scope;
    }
    const int before = login_events();
    const InvokeOutcome outcome = call(row.name, args);
    EXPECT_EQ(outcome.ok, row.ok) << outcome.value.dump();
    if (row.answer == "<scope>") {
      EXPECT_EQ(outcome.value, profiles->scope());
      // The rows that expect "<scope>" are all signed in, so the guest's scope here would mean the
      // sign-in had not taken effect.
      EXPECT_NE(profiles->scope(), "guest");
    } else if (!row.answer.empty()) {
      EXPECT_EQ(outcome.value, row.answer);
    }
    EXPECT_EQ(login_events() - before, row.login_events);
    // Checked for refused calls as well as answered ones. A lease left open would also block the
    // next row that switches the profile, since a switch waits for leases to end.
    EXPECT_EQ(settled_leases(*profiles, 0), 0u);
  }
  // Keeps the phase at ready for the teardown, even if a row with another phase is put at the end
  // of the table.
  shell().state<Startup>()->set_phase(StartupPhase::ready);
}

TEST_F(DispatcherTest, WhileASwitchWaitsForALeaseOnlyAccountAndWechatCommandsRun) {
  sign_in("account-1");
  // Declared outside the block so that it outlives the lease taken inside. The switch can finish
  // only once that lease is gone.
  std::future<std::expected<void, SwitchFailure>> switching;
  {
    auto held = profiles->lease();
    ASSERT_TRUE(held);
    // Not waited for here: get() would block for ever, because this very thread holds the lease
    // the switch waits for.
    switching = start_switch("account-2");
    // Polls for up to 2000 times 10 ms, about 20 seconds, until the switch has announced itself.
    // Commands sent earlier could still run on the old profile.
    for (int i = 0; i < 2000 && !profiles->is_switching(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(profiles->is_switching());
    // Without a configured account service the body answers that.
    EXPECT_EQ(call("wechat_poll", {{"id", "x"}}).value["message"], "登录服务暂未配置，请稍后重试。");
    // bootstrap works on a profile, and no new lease is given during a switch, so it gets the
    // lease's own refusal.
    EXPECT_EQ(call("bootstrap").value, std::string(runtime::kLeaseSwitching));
    // A guest rule comes before the switch rule; the active scope is still the account's.
    EXPECT_EQ(call("profile_scope").value, std::string(runtime::kLeaseSwitching));
  }
  // The block has ended and released the lease, so the switch can now complete.
  ASSERT_TRUE(switching.get());
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}


TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommandAndGiveTheLeaseBack) {
  sign_in("account-1");
  // The payload is stored ready-made because one case sends raw bytes, which the JSON arguments of
  // call() cannot express.
  struct Case {
    std::string name;
    CommandPayload payload;
    std::string answer;
  };
  // Two kinds of refusal. A missing or wrongly typed key gives an "invalid args" text that names
  // the key and the command. Arguments of the right shape reach the body, which answers in its own
  // words: an unknown kind, a name of 61 characters, a request id of 101 characters, or archiving
  // the default workspace.
  const std::vector<Case> cases{
      {"read_snapshot", CommandPayload::of({{"runId", "r"}}),
       "invalid args `artifactId` for command `read_snapshot`: command read_snapshot missing required key artifactId"},
      {"archive", CommandPayload::of({{"kind", "thread"}, {"id", "t"}, {"archived", "yes"}}),
       "invalid args `archived` for command `archive`: invalid type: string \"yes\", expected a boolean"},
      {"cancel", CommandPayload::of_bytes("\x01\x02"),
       "invalid args `runId` for command `cancel`: command cancel expected a value for key runId but the IPC call "
       "used a bytes payload"},
      {"create", CommandPayload::of({{"kind", "topic"}, {"name", "n"}, {"workspaceId", "workspace-default"}}),
       "未知记录类型"},
      {"create", CommandPayload::of({{"kind", "workspace"}, {"name", std::string(61, 'a')}, {"workspaceId", ""}}),
       "内容为空、过长或包含无效字符"},
      {"archive", CommandPayload::of({{"kind", "workspace"}, {"id", "workspace-default"}, {"archived", true}}),
       "默认工作区不能归档"},
      {"abandon_submission", CommandPayload::of({{"requestId", std::string(101, 'r')}}),
       "内容为空、过长或包含无效字符"},
      {"connect_provider", CommandPayload::of({{"provider", "p"}, {"service", "s"}}),
       "invalid args `key` for command `connect_provider`: command connect_provider missing required key key"},
      {"disconnect_provider", CommandPayload::of({{"provider", 5}}),
       "invalid args `provider` for command `disconnect_provider`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InvokeOutcome outcome = dispatch_wait(invoke_in_process(shell(), c.name, c.payload));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, c.answer);
    // The lease has to come back whichever layer refused the call.
    EXPECT_EQ(settled_leases(*profiles, 0), 0u);
  }
}

// The page's reader stops a message nested deeper than its limit; arguments
// handed in-process are held to the same depth before a body copies them.
TEST_F(DispatcherTest, ArgumentsNestedBeyondTheReadersLimitAreRefusedBeforeTheBody) {
  sign_in("account-1");
  // The refusal names the argument that nests too deep, not the first one.
  const std::string refused = "invalid args `request` for command `followup_send`: recursion limit exceeded";
  // With the enclosing arguments object counted, these requests make 126, 127 and 10001 levels.
  // The expected answer is chosen by comparing that sum with kMaxDepth, so it follows the
  // constant.
  for (const std::size_t depth : {std::size_t{125}, std::size_t{126}, std::size_t{10000}}) {
    SCOPED_TRACE(depth);
    nlohmann::json request = nlohmann::json::array();
    // The empty array is level one, so the loop wraps it depth - 1 times: 124 times for a depth of
    // 125. Moving the inner value keeps each wrap cheap; a copy would walk the whole nest again at
    // every level.
    for (std::size_t level = 1; level < depth; ++level) {
      nlohmann::json outer = nlohmann::json::array();
      outer.push_back(std::move(request));
      request = std::move(outer);
    }
    nlohmann::json args = nlohmann::json::object();
    args["request"] = std::move(request);  // the arguments nest one level more
    // A harmless second argument. nlohmann::json keeps object keys sorted, so "aside" comes before
    // "request", and an answer that simply named the first key would be caught.
    args["aside"] = nlohmann::json::array({nlohmann::json::array()});
    const InvokeOutcome outcome =
        dispatch_wait(invoke_in_process(shell(), "followup_send", CommandPayload::of(std::move(args))));
    EXPECT_FALSE(outcome.ok);
    // Within the limit the call still fails, because nested empty arrays are not a valid request.
    // Only the start of that text is checked.
    if (depth + 1 < base::json::kMaxDepth) {
      EXPECT_TRUE(outcome.value.get<std::string>().starts_with("invalid args `request` for command `followup_send`: "))
          << outcome.value;
    } else {
      EXPECT_EQ(outcome.value, refused);
    }
    EXPECT_EQ(settled_leases(*profiles, 0), 0u);
  }
}

TEST_F(DispatcherTest, RecordsAreCreatedRenamedAndArchivedWithOneRevisionEach) {
  sign_in("account-1");
  const InvokeOutcome workspace =
      call("create", {{"kind", "workspace"}, {"name", "研究"}, {"workspaceId", ""}});
  ASSERT_TRUE(workspace.ok) << workspace.value.dump();
  // The answer to a create is the new record's id, used here as the workspace. The thread is made
  // before the workspace is archived, as a later create in it is refused. An empty name is
  // accepted for a thread.
  const InvokeOutcome thread =
      call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", workspace.value}});
  ASSERT_TRUE(thread.ok) << thread.value.dump();
  EXPECT_TRUE(call("rename", {{"kind", "thread"}, {"id", thread.value}, {"name", "新名字"}}).ok);
  EXPECT_EQ(call("rename", {{"kind", "thread"}, {"id", "nope"}, {"name", "x"}}).value, "记录不存在");
  EXPECT_TRUE(call("archive", {{"kind", "workspace"}, {"id", workspace.value}, {"archived", true}}).ok);
  EXPECT_EQ(call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", workspace.value}}).value,
            "工作区不存在或已归档");
  // The abandon protocol: twice null for an unused id.
  EXPECT_EQ(call("abandon_submission", {{"requestId", "never-used"}}).value, nullptr);
  EXPECT_EQ(call("abandon_submission", {{"requestId", "never-used"}}).value, nullptr);
  // Abandoning an id must not make a submission appear under it.
  EXPECT_EQ(call("submission", {{"requestId", "never-used"}}).value, nullptr);
  // send without a model profile: a plain text, nothing stored.
  const InvokeOutcome sent = call(
      "send", {{"request", {{"client_request_id", "send-1"}, {"thread_id", thread.value}, {"prompt", "你好"}, {"retry_of", nullptr}}}});
  EXPECT_FALSE(sent.ok);
  EXPECT_TRUE(sent.value.is_string()) << sent.value.dump();
  EXPECT_EQ(call("submission", {{"requestId", "send-1"}}).value, nullptr);
  // bootstrap answers the whole state.
  const InvokeOutcome boot = call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.value.dump();
  EXPECT_EQ(boot.value["presentations"], nlohmann::json::array());
  EXPECT_EQ(boot.value["profile"], nullptr);
  EXPECT_TRUE(boot.value["snapshot"].contains("threads"));
  EXPECT_EQ(boot.value["environment"]["status"], "disabled");
  // check_environment on "disabled": null and unchanged.
  EXPECT_EQ(call("check_environment").value, nullptr);
  EXPECT_EQ(call("bootstrap").value["environment"]["status"], "disabled");
  EXPECT_EQ(call("conversation", {{"threadId", "nope"}}).value, "会话不存在");
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}


// The command answers null both times, so only the store's metadata revision can tell a real
// change from a repeat that does nothing.
TEST_F(DispatcherTest, MarkingAThreadReadTwiceChangesTheReceiptOnce) {
  sign_in("account-1");
  const InvokeOutcome thread = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(thread.ok) << thread.value.dump();
  std::string run_id;
  // Takes a lease of its own for each reading and gives it back at once. Neither the lease nor the
  // revision is checked before use, so it needs an open profile.
  auto revision = [&] {
    auto lease = profiles->lease();
    return lease->runtime().with_store([](core::Store& store) { return *store.metadata_revision(); });
  };
  {
    // The run is written straight into the store, with no model called. The surrounding block ends
    // this lease before the commands run.
    auto lease = profiles->lease();
    lease->runtime().with_store([&](core::Store& store) {
      auto run = core::create_run(store.connection(),
                                  core::NewRun{thread.value.get<std::string>(), "request-1", "研究一下", std::nullopt},
                                  core::ModelProfile{"m1", "p1", "http://127.0.0.1:9", "medium", "v1"});
      // A failure leaves only the lambda, and run_id would then stay empty for the calls below.
      ASSERT_TRUE(run);
      run_id = run->run.id;
      ASSERT_TRUE(core::finish_run(store, run_id, core::RunStatus::failed, std::string("失败")));
    });
  }
  // Read after the run has been created and finished, so those writes do not count as a change
  // made by the command.
  const auto before = revision();
  EXPECT_EQ(call("mark_thread_read", {{"threadId", thread.value}, {"runId", run_id}}).value, nullptr);
  const auto once = revision();
  // Only an increase is asked for, not a step of a given size; the second call must leave the
  // revision exactly where it is.
  EXPECT_GT(once, before);
  EXPECT_EQ(call("mark_thread_read", {{"threadId", thread.value}, {"runId", run_id}}).value, nullptr);
  EXPECT_EQ(revision(), once);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
