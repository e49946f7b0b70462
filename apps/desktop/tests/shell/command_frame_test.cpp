// The command frame on a registry of test bodies, signed in: a body that
// ends without an outcome answers its command's own interruption text with
// the lease count back where it was, and a worker job that the front end no
// longer waits for keeps its lease, so an account switch waits for it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

class FrameTestClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/frame"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<FrameTestClient>(); }
};

WorkerBody frame_throwing_worker() {
  return [](CommandCall&) -> std::expected<WorkerJob, nlohmann::json> {
    return WorkerJob([]() -> CommandAnswer { throw std::runtime_error("disk gone"); });
  };
}

class CommandFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessShell& shell = desktop.make();
    auto registry = std::make_shared<CommandRegistry>();
    for (const char* name : {"reading_page", "archive_records", "link_open", "open_local", "studio_open_log",
                             "studio_publication", "conversation", "studio_publication_export",
                             "studio_file_info", "studio_file_action"}) {
      registry->add_worker(name, frame_throwing_worker());
    }
    registry->add_sync("restore_archive", [](CommandCall&) -> CommandAnswer { throw std::runtime_error("disk"); });
    // An async body that hands its throwing part to a worker.
    registry->add_async("memory_reset", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
      co_return co_await on_worker(call, [](std::optional<runtime::ProfileLease>&) -> CommandAnswer {
        throw std::runtime_error("disk");
      });
    });
    // An async body whose worker part reads the runtime through the moved lease.
    registry->add_async("list_models", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
      co_return co_await on_worker(call, [](std::optional<runtime::ProfileLease>& lease) -> CommandAnswer {
        return lease.has_value() ? "leased" : "none";
      });
    });
    // A worker job that waits until the test lets it go.
    registry->add_worker("reading_detail", [this](CommandCall&) -> std::expected<WorkerJob, nlohmann::json> {
      return WorkerJob([this]() -> CommandAnswer {
        started = true;
        gate.get_future().wait();
        return nullptr;
      });
    });
    commands::register_startup_commands(*registry);
    shell.manage(registry);
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    ASSERT_TRUE(switch_to("a-1"));
  }

  bool switch_to(std::string account) {
    auto switched = asio::co_spawn(desktop.runtime().executor(),
                                   profile_state::switch_profile(desktop.shell(), std::make_shared<FrameTestClient>(),
                                                                 std::move(account)),
                                   asio::use_future);
    return switched.get().has_value();
  }

  InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args));
  }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::atomic<bool> started{false};
  std::promise<void> gate;
};

TEST_F(CommandFrameTest, AFaultingBodyAnswersItsCommandsInterruptionText) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"reading_page", "本地数据操作被中断"},
      {"archive_records", "读取归档被中断"},
      {"link_open", "打开操作被中断"},
      {"open_local", "打开操作已中断"},
      {"studio_publication", "研究请求被中断"},
      {"studio_publication_export", "文件保存被中断"},
      {"studio_file_info", "文件信息查询被中断"},
      {"studio_file_action", "文件操作被中断"},
      {"conversation", "本地数据操作被中断"},
      {"restore_archive", "本地数据操作被中断"},
      {"memory_reset", "本地数据操作被中断"},
      // No fixed text: how the work ended, with the fault's message.
      {"studio_open_log", "后台任务异常结束：disk gone"},
  };
  const std::uint64_t before = settled_leases(*profiles, 0);
  for (const auto& c : cases) {
    const InvokeOutcome answer = call(c.name, {{"id", "x"}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.text) << c.name;
    EXPECT_EQ(settled_leases(*profiles, before), before) << c.name;
  }
  const InvokeOutcome leased = call("list_models");
  EXPECT_TRUE(leased.ok);
  EXPECT_EQ(leased.value, "leased");
  EXPECT_EQ(settled_leases(*profiles, before), before);
}

TEST_F(CommandFrameTest, AStaleScopeIsComparedAfterTheLeaseAndGivesItBack) {
  EXPECT_EQ(call("reading_page", {{"profileScope", "someone-else"}}).value, "账户已切换，请重新操作。");
  // An empty scope skips the comparison: the body runs.
  EXPECT_EQ(call("reading_page", {{"profileScope", ""}}).value, "本地数据操作被中断");
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(CommandFrameTest, ADroppedCallWhoseWorkerHoldsTheLeaseDelaysASwitch) {
  {
    // The front end stops waiting at once (a reload): the future is dropped.
    auto dropped = invoke_in_process(desktop.shell(), "reading_detail", CommandPayload::of({{"threadId", "t"}}));
  }
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  EXPECT_EQ(settled_leases(*profiles, 1), 1u);
  auto switched = asio::co_spawn(desktop.runtime().executor(),
                                 profile_state::switch_profile(desktop.shell(), std::make_shared<FrameTestClient>(),
                                                               std::string("a-2")),
                                 asio::use_future);
  EXPECT_EQ(switched.wait_for(300ms), std::future_status::timeout);
  // Meanwhile new leases are refused, not queued.
  EXPECT_EQ(call("reading_page").value, "账户正在切换，请稍后重试。");
  gate.set_value();
  ASSERT_EQ(switched.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(switched.get().has_value());
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
