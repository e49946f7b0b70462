// The source-read and message-image commands, and the project folder
// picker and the memory switch, through the dispatcher on a real store.

#include <boost/asio/awaitable.hpp>

#include "../../../../components/kestrova-runtime/tests/models/engine_double.hpp"
#include "command_modules_testing.hpp"
#include "commands/source_commands.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/core/memory_settings.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using module_testing::ok;

// A 1×1 PNG.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

class SourceCommandsTest : public CommandModuleTest {
 protected:
  // The shell is started with the default options, so the commands run with their real reads.
  void SetUp() override { start(); }
};

TEST_F(SourceCommandsTest, ReadsAnswerTheStoresListAndTheThreadsImages) {
  const core::Run run = running();
  // A run that has read nothing answers an empty list and not an error; the unknown id below is
  // the refusal.
  EXPECT_EQ(call("source_reads", {{"runId", run.id}}).value, json::array());
  const InvokeOutcome unknown = call("source_reads", {{"runId", "no-such-run"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "执行记录不存在");

  // The image path in the call is relative to this folder, so the file has to be in place before
  // message_image is asked.
  auto folder = runtime::thread_forks::thread_directories(*rt, run.thread_id);
  ASSERT_TRUE(folder) << folder.error();
  fs::create_directories(*folder);
  // The file holds the decoded bytes, so the answer matches only if the command encodes them back
  // to exactly the same base64 text.
  const std::string bytes = *base::base64_decode(kPixelPng);
  shell_write(*folder / "chart.png", bytes);
  const InvokeOutcome image = call("message_image", {{"thread", run.thread_id}, {"path", "chart.png"}});
  ASSERT_TRUE(image.ok) << image.value.dump();
  EXPECT_EQ(image.value, "data:image/png;base64," + std::string(kPixelPng));
  // Unescaped, the path reads \\server\share\a.png: its form alone marks it as a network path, and
  // the answer is the refusal text instead of image data.
  EXPECT_EQ(call("message_image", {{"thread", run.thread_id}, {"path", "\\\\server\\share\\a.png"}}).value,
            "不自动读取网络或设备路径图片");
  // Checked last so that it covers the answered and the refused calls alike: none may leave a
  // lease on the profile behind.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

// Runs the source commands over reads that throw. The registry is built by hand here, so the
// start-up commands have to be registered in it as well.
class InterruptedReadsTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<CommandRegistry>();
    commands::register_startup_commands(*registry);
    commands::SourceReads reads;
    reads.source_reads = [](runtime::ProfileRuntime&, const std::string&) -> CommandAnswer {
      throw std::runtime_error("disk");
    };
    reads.message_image = [](runtime::ProfileRuntime&, const std::string&, const std::string&) -> CommandAnswer {
      throw std::runtime_error("disk");
    };
    commands::register_source_commands(*registry, std::move(reads));
    module_testing::Options options;
    options.registry = registry;
    start(options);
  }
};

// The exception's own text, "disk", must not reach the answer; each command has a fixed text
// instead. The ids need not exist, because the replaced reads ignore their arguments.
TEST_F(InterruptedReadsTest, AWorkerThatThrowsAnswersTheCommandsOwnText) {
  EXPECT_EQ(call("source_reads", {{"runId", "r"}}).value, "资料版本查询被中断");
  EXPECT_EQ(call("message_image", {{"thread", "t"}, {"path", "a.png"}}).value,
            "图片读取被中断");
  // A read that throws must still give its lease back.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

class FolderCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override { start(); }
  window::ScriptedDialogs& dialogs() { return desktop.shell().scripted_dialogs(); }
};

TEST_F(FolderCommandsTest, ThePickerAnswersTheChosenFoldersInOrder) {
  // With nothing pushed, the picker answers an empty list. The call still counts as a request, the
  // first of the three checked below.
  EXPECT_EQ(call("pick_project_folders").value, json::array());
  const std::vector<fs::path> chosen = {folder.root / "a", folder.root / "b c", folder.root / "数据"};
  dialogs().push(chosen);
  const InvokeOutcome picked = call("pick_project_folders");
  ASSERT_TRUE(picked.ok) << picked.value.dump();
  EXPECT_EQ(picked.value, (json{chosen[0].string(), chosen[1].string(), chosen[2].string()}));
  // An error from the dialog itself becomes the command's refusal, word for word.
  dialogs().push(std::unexpected(std::string("所选项目不是本地文件夹")));
  const InvokeOutcome refused = call("pick_project_folders");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "所选项目不是本地文件夹");
  const auto requests = dialogs().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 1 is the call that chose the three folders.
  const auto& request = std::get<window::FolderRequest>(requests[1]);
  EXPECT_EQ(request.title, "添加项目文件夹");
  EXPECT_TRUE(request.multiple);
}

// The order matters: the run must finish before the switch can succeed, and the pending deletion
// is written last because it blocks the switch from then on.
TEST_F(FolderCommandsTest, TheMemorySwitchIsRefusedDuringARunAndWhileADeletionIsPending) {
  const core::Run run = running();
  EXPECT_EQ(call("memory_set", {{"enabled", false}}).value, "请等待当前对话完成或停止执行后，再更改记忆设置");
  finish(run, core::RunStatus::succeeded);
  const json first = call("memory_set", {{"enabled", false}}).value;
  EXPECT_EQ(first, (json{{"enabled", false}, {"reset_pending", false}}));
  // Setting the value it already has is no error and gives the same answer.
  EXPECT_EQ(call("memory_set", {{"enabled", false}}).value, first);
  store([&](core::Store& s) { ok(core::memory_settings::set_reset_pending(s, true)); });
  EXPECT_EQ(call("memory_set", {{"enabled", true}}).value, "记忆删除尚未完成，请重试删除");
  // A refused switch must not leave the maintenance flag up, since other work is turned away while
  // it is set.
  EXPECT_FALSE(rt->memory_maintenance().load());
}

// A kept prediction engine whose shutdown waits until the test lets it go,
// then fails.
class HeldShutdown : public runtime::engine_double::EngineDouble {
 public:
  HeldShutdown(std::shared_ptr<runtime::engine_double::EngineRecord> record, std::shared_ptr<base::Notify> release)
      : EngineDouble(std::move(record)), release_(std::move(release)) {}
  boost::asio::awaitable<codex::EngineResult<void>> shutdown() override {
    // Set before the wait, so the test can tell that the switch has reached the shutdown and is
    // held there.
    entered = true;
    co_await release_->notified();
    co_return std::unexpected(codex::AgentError::not_initialized());
  }
  std::atomic<bool> entered{false};

 private:
  std::shared_ptr<base::Notify> release_;
};

TEST_F(FolderCommandsTest, WhileTheMemoryEngineStopsOtherWorkIsRefusedAndAFailureClearsTheFlag) {
  auto release = std::make_shared<base::Notify>();
  auto engine = std::make_shared<HeldShutdown>(std::make_shared<runtime::engine_double::EngineRecord>(), release);
  {
    // The guard's block ends before memory_set is invoked, as the command has to reach the engine
    // through this same list.
    std::lock_guard lock(rt->prediction_sources_mutex());
    rt->prediction_sources().push_back(runtime::PredictionSource{"thread", nullptr, nullptr, engine});
  }
  // Started without waiting for its answer, which cannot come until the release. Waiting for
  // `entered` first keeps the submit below from running ahead of the switch.
  auto switching = invoke_in_process(desktop.shell(), "memory_set", CommandPayload::of({{"enabled", false}}));
  ASSERT_TRUE(eventually([&] { return engine->entered.load(); }));

  auto submit = [&](std::string id) {
    core::ComposerRequest request = composer(std::nullopt);
    // Each submit has its own request id, so the second is a new request and not a repeat of the
    // refused one.
    request.client_request_id = std::move(id);
    return call("submit", {{"request", base::json::to_value(request)}});
  };
  const InvokeOutcome held = submit("req-held");
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.value["message"], "正在维护本地会话或记忆，请稍后再试") << held.value.dump();

  release->notify_one();
  ASSERT_EQ(switching.wait_for(20s), std::future_status::ready);
  const InvokeOutcome failed = switching.get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, codex::AgentError::not_initialized().display());
  // The flag must fall on the failure path too; the accepted submit then shows that work really
  // goes on.
  EXPECT_FALSE(rt->memory_maintenance().load());
  const InvokeOutcome accepted = submit("req-after");
  EXPECT_TRUE(accepted.ok) << accepted.value.dump();
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
