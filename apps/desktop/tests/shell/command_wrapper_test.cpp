// The wrappers' contract on a registry of test bodies: one answer per call,
// an exception answering the interrupted text, the lease back before the
// answer, and a registry that refuses names and kinds the table does not hold.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/commands.hpp"
#include "shell/command_access.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

TEST(CommandRegistry, RefusesNamesOutsideTheTableOtherKindsAndRepeats) {
  CommandRegistry registry;
  // Registration alone is under test here; this body is not called.
  auto sync_body = [](CommandCall&) -> CommandAnswer { return nullptr; };
  EXPECT_THROW(registry.add_sync("no_such_command", sync_body), std::logic_error);
  EXPECT_THROW(registry.add_sync("bootstrap", sync_body), std::logic_error);  // async in the table
  // A worker body serves sync and async commands alike.
  registry.add_worker("conversation", [](CommandCall&) -> std::expected<WorkerJob, nlohmann::json> {
    return WorkerJob([] { return CommandAnswer(nullptr); });
  });
  EXPECT_TRUE(registry.has("conversation"));
  registry.add_sync("create", sync_body);
  // The refused repeat leaves the first registration in place, as the check of has() below
  // confirms.
  EXPECT_THROW(registry.add_sync("create", sync_body), std::logic_error);
  EXPECT_TRUE(registry.has("create"));
  EXPECT_FALSE(registry.has("rename"));
}

// Runs the desktop on a registry with few bodies: three that throw at different stages, one worker
// that succeeds, and the start-up commands. Other commands of the table stay without a body, which
// the tests use to see the not-provided answer.
class CommandWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessShell& shell = desktop.make();
    auto registry = std::make_shared<CommandRegistry>();
    registry->add_sync("create", [](CommandCall&) -> CommandAnswer { throw std::runtime_error("disk"); });
    registry->add_async("conversation", [](CommandCall&) -> asio::awaitable<CommandAnswer> {
      throw std::runtime_error("disk");
      // This line is not reached, but it makes the lambda a coroutine. Without it the exception
      // would leave the call itself instead of surfacing when the awaitable is awaited.
      co_return nullptr;
    });
    // A worker command has two stages: this body reads the arguments and may refuse, and the job
    // it returns does the work. The job holds its own copy of the name, so it does not depend on
    // the call object still existing.
    registry->add_worker("rename", [](CommandCall& call) -> std::expected<WorkerJob, nlohmann::json> {
      auto name = call.text("name");
      if (!name) return std::unexpected(name.error());
      return WorkerJob([name = *name]() -> CommandAnswer { return "worker:" + name; });
    });
    // Here the first stage succeeds and the exception comes out of the job, a different path from
    // a body that throws directly.
    registry->add_worker("archive", [](CommandCall&) -> std::expected<WorkerJob, nlohmann::json> {
      return WorkerJob([]() -> CommandAnswer { throw std::runtime_error("disk"); });
    });
    // The wait below and the startup_status call in the tests need these bodies.
    commands::register_startup_commands(*registry);
    // Registered before the set-up hook, this registry stays in place of the desktop's.
    shell.manage(registry);
    ASSERT_TRUE(shell.start());
    // The profiles are fetched only after this answer, when start-up has ended.
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
  }
  InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args));
  }

  HostFolder folder;
  // The desktop is built from the folder, so the folder must be declared first; it is then also
  // destroyed last.
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
};

TEST_F(CommandWrapperTest, EachFormAnswersOnceAndGivesTheLeaseBack) {
  // The guest may not call these; the access check runs before any body.
  EXPECT_EQ(call("create").value, "请先登录 Kestrova。");
  // A refused call must leave no lease held, although no body ran that could have given one back.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
  // bootstrap is allowed for the guest but has no body here.
  EXPECT_EQ(call("bootstrap").value, std::string(kNotProvided) + "bootstrap");
  EXPECT_EQ(call("startup_status").value, (nlohmann::json{{"phase", "ready"}}));
  // Comparing the result with false demands a value, so an error text fails this check too.
  EXPECT_EQ(profile_state::preview_updates(desktop.shell()), false);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST(PreviewUpdates, WithoutAnActiveRuntimeTheLeaseText) {
  window::ShellConfig config;
  config.context = *build_app_context(AssetTable{});
  // This shell is neither started nor given profiles, so there is no runtime to lease and the call
  // must answer with the text.
  HeadlessShell bare(std::move(config));
  EXPECT_EQ(profile_state::preview_updates(bare), std::unexpected(std::string("账户尚未就绪")));
}

// Switches to an account profile after the base set-up, so that calls pass the guest check and
// reach the bodies.
class SignedInWrapperTest : public CommandWrapperTest {
 protected:
  void SetUp() override {
    CommandWrapperTest::SetUp();
    class Client : public runtime::AccountClient {
     public:
      std::string account_namespace() const override { return "Kestrova/v3/test/account"; }
      std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<Client>(); }
    };
    // The coroutine runs on the desktop's executor while get() blocks the test thread, so the base
    // set-up must have started the desktop first. An exception in the switch would be rethrown by
    // get().
    auto switched = asio::co_spawn(desktop.runtime().executor(),
                                   profile_state::switch_profile(desktop.shell(), std::make_shared<Client>(), "a-1"),
                                   asio::use_future);
    ASSERT_TRUE(switched.get());
  }
};

// The sync body, the coroutine and the worker job each throw "disk", yet the caller sees the fixed
// interrupted text and not the exception's own.
TEST_F(SignedInWrapperTest, ExceptionsAnswerTheInterruptedTextOnEveryPath) {
  const std::string interrupted(kInterrupted);
  EXPECT_EQ(call("create").value, interrupted);
  EXPECT_EQ(call("conversation", {{"threadId", "t"}}).value, interrupted);
  EXPECT_EQ(call("archive").value, interrupted);
  const InvokeOutcome worked = call("rename", {{"name", "x"}});
  EXPECT_TRUE(worked.ok);
  EXPECT_EQ(worked.value, "worker:x");
  // The first stage of the worker finds no name and returns the error, which becomes the answer
  // without a job being made.
  EXPECT_EQ(call("rename").value,
            "invalid args `name` for command `rename`: command rename missing required key name");
  EXPECT_EQ(call("delete_topic", {{"id", "x"}}).value, std::string(kNotProvided) + "delete_topic");
  // One check after all the calls covers success, exceptions, a refused argument and a command
  // without a body: a lease kept by any of them would show here.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
