// Presentation requests of the research agent against a real store and real
// files: the target checks, the roots a file must lie in, and the queue.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/turn/presentation.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Opens a real runtime in a temporary directory with one running run and a file, `sub/report.md`,
// in its thread's directory. Tests call `present` for that run and then look at the queue through
// `presentation::current`.
class Presentations : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeFunctions functions = doubles.table(loop);
    // The research service's replies come from `research` when a test sets it.
    functions.research_execute = [this, real = functions.research_execute](
                                     ProfileRuntime& rt, std::string_view operation,
                                     const nlohmann::json& args) -> TextResult<nlohmann::json> {
      // `real` was copied from the table before this lambda replaced the member, so calls without
      // a set `research` still reach the doubles. Calls that `research` answers are recorded
      // first, even when the reply is an error.
      if (!research) return real(rt, operation, args);
      asked.push_back({{"operation", operation}, {"args", args}});
      return research();
    };
    auto opened = ProfileRuntime::open(runtime_testing::account_config(dir.path()), runtime_testing::provider_list(),
                                       std::move(functions));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    run = new_run(true);
    auto own = thread_forks::thread_directories(*runtime, run.thread_id);
    ASSERT_TRUE(own) << own.error();
    workdir = *own;
    // The thread's directory is the base for relative targets, so tests can name this file simply
    // as `sub/report.md`.
    fs::create_directories(workdir / "sub");
    std::ofstream(workdir / "sub" / "report.md") << "# 报告";
  }

  // Creates a run by accepting a new-thread submission, so the thread and its records exist as
  // well. The returned copy was made before the status update, so its `status` field can lag
  // behind the store; the tests use only its ids.
  core::Run new_run(bool running) {
    core::ComposerRequest request = runtime_testing::new_thread_request();
    auto created = runtime->with_store([&](core::Store& store) {
      return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "", "", "v"});
    });
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(created) << created.error().display();
    if (running) set_status(created->run.id, "running");
    return created->run;
  }
  // Writes the column directly, so a test can put the run in any status without going through the
  // steps that normally lead there.
  void set_status(const std::string& run_id, std::string_view status) {
    auto changed = runtime->with_store([&](core::Store& store) {
      return store.connection().execute("UPDATE runs SET status=?2 WHERE id=?1", run_id, std::string(status));
    });
    ASSERT_TRUE(changed) << changed.error().display();
  }
  TextResult<Presentation> present(std::string_view target) {
    return presentation::present(*runtime, run.id, target);
  }

  std::function<TextResult<nlohmann::json>()> research;
  std::vector<nlohmann::json> asked;
  // Members are destroyed from the bottom up, so the fixture lets go of the runtime before the
  // doubles, the loop and the directory that it was opened with.
  profiles_testing::TempDir dir;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  core::Run run;
  fs::path workdir;
};

TEST_F(Presentations, TargetsAreCheckedBeforeAnythingIsQueued) {
  // 8192 bytes is the longest target that passes the length check, so it fails only later because
  // no such file exists. One byte more is refused as an invalid path.
  const std::string long_name(8192, 'a');
  // The rows follow the order of the checks: length and control characters, then the form, then
  // the link's parts, then the file. U+0085 is a control character outside ASCII. A "://" is
  // refused anywhere in the target, as are two leading slashes or backslashes. `study//` has three
  // parts, two of them empty, and so still reaches the research service.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {long_name, "待展示文件不存在或不是普通文件"},
      {long_name + "a", "展示路径无效"},
      {"", "展示路径无效"},
      {"sub/re\tport.md", "展示路径无效"},
      {"sub/report.md\n", "展示路径无效"},
      {"sub/\u0085report.md", "展示路径无效"},
      {"https://example.com/report", "展示入口只接收本地文件或研究室登记链接"},
      {"sub/a://b", "展示入口只接收本地文件或研究室登记链接"},
      {"\\\\srv\\x", "展示入口只接收本地文件或研究室登记链接"},
      {"//srv/x", "展示入口只接收本地文件或研究室登记链接"},
      {"kestrova://artifact/run/abc", "研究成果链接无效"},
      {"kestrova://artifact/run/abc/v1/extra", "研究成果链接无效"},
      {"kestrova://artifact/Study/abc/v1", "研究成果类型无效"},
      {"kestrova://artifact/notes/abc/v1", "研究成果类型无效"},
      // Three parts of a known kind ask the research service for the title,
      // which cannot start without an active research source.
      {"kestrova://artifact/run/abc/v1", "研究工程尚未准备好"},
      {"kestrova://artifact/study//", "研究工程尚未准备好"},
      {"sub", "待展示文件不存在或不是普通文件"},
      {"sub/missing.md", "待展示文件不存在或不是普通文件"},
  };
  // Subscribed before the first call, so a change announced by any of the refused targets would be
  // waiting here.
  auto changes = subscribe_changes(*runtime);
  for (const auto& c : cases) {
    auto presented = present(c.target);
    ASSERT_FALSE(presented) << c.target;
    EXPECT_EQ(presented.error(), c.error) << c.target;
  }
  EXPECT_TRUE(presentation::current(*runtime).empty());
  EXPECT_FALSE(changes.try_recv());

  // Only the running run of the turn may present.
  for (const char* status : {"queued", "cancelling", "succeeded"}) {
    // The target is valid, so the status is the only possible reason for the refusal.
    set_status(run.id, status);
    EXPECT_EQ(present("sub/report.md").error(), "只能在当前执行轮次中展示成果") << status;
  }
  EXPECT_EQ(presentation::present(*runtime, "no-such-run", "sub/report.md").error(), "执行记录不存在");
  // Back to running first, so that the closing runtime alone explains the last refusal. Closing
  // comes at the end because nothing here reopens the runtime.
  set_status(run.id, "running");
  runtime->set_closing();
  EXPECT_EQ(present("sub/report.md").error(), "账号正在退出");
}

// The link holds only kind, id and version; the title shown to the user must come from the
// service's `item.title`, fetched once for each presentation.
TEST_F(Presentations, AResearchLinkTakesItsTitleFromTheServicesContent) {
  using nlohmann::json;
  const std::string link = "kestrova://artifact/study/market-overview/1";
  research = [] { return json{{"item", {{"title", "市场概览"}}}, {"config", json::object()}}; };
  auto presented = present(link);
  ASSERT_TRUE(presented) << presented.error();
  EXPECT_EQ(presented->target, PresentationTarget(PresentationPublication{{"study", "market-overview", "1"}, "市场概览"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (json{{"operation", "content"},
                            {"args", {{"reference", {{"kind", "study"}, {"id", "market-overview"}, {"version", "1"}}}}}}));
  // What the front end reads keeps the members in their order.
  EXPECT_EQ(base::json::to_string(presentation_entry(*presented)),
            R"({"id":")" + presented->id + R"(","thread":")" + run.thread_id +
                R"(","workspace":"workspace-default","target":{"kind":"publication",)"
                R"("reference":{"kind":"study","id":"market-overview","version":"1"},"title":"市场概览"}})");

  // A title that is missing, is not a string, or belongs to a null reply gives the same error. The
  // service's own error is passed on unchanged.
  struct Case {
    TextResult<json> reply;
    std::string error;
  } cases[] = {
      {json{{"item", {{"id", "market-overview"}}}}, "研究标题缺失"},
      {json{{"item", {{"title", 7}}}}, "研究标题缺失"},
      {json(nullptr), "研究标题缺失"},
      {std::unexpected(std::string("研究内容不存在")), "研究内容不存在"},
  };
  for (const auto& c : cases) {
    research = [&] { return c.reply; };
    auto refused = present(link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  // Only the first presentation is queued; the four refusals added nothing.
  EXPECT_EQ(presentation::current(*runtime).size(), 1u);
}

TEST_F(Presentations, AFileMustLieInTheThreadsFoldersAfterItsLinksAreResolved) {
  auto changes = subscribe_changes(*runtime);
  auto relative = present("sub/report.md");
  ASSERT_TRUE(relative) << relative.error();
  // The stored path has its links resolved, so the expected one must be canonical as well, in case
  // the temporary directory is itself reached through a link.
  const fs::path expected = fs::canonical(workdir / "sub" / "report.md");
  EXPECT_EQ(relative->target, PresentationTarget(PresentationFile{expected.string()}));
  EXPECT_EQ(relative->thread, run.thread_id);
  EXPECT_EQ(relative->workspace, "workspace-default");
  EXPECT_TRUE(base::is_uuid(relative->id));
  // A queued presentation announces a change, which is how a subscriber learns that the queue has
  // to be read again.
  EXPECT_TRUE(changes.try_recv());
  EXPECT_EQ(presentation_json(*relative)["target"],
            (nlohmann::json{{"kind", "file"}, {"path", expected.string()}}));

  // The same file under its absolute path is a new request with its own id. The queue does not
  // merge duplicates.
  auto absolute = present(expected.string());
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_NE(absolute->id, relative->id);

  // On Linux a backslash is part of the name, kept as it is.
  std::ofstream(workdir / "a\\b.txt") << "x";
  auto backslash = present("a\\b.txt");
  ASSERT_TRUE(backslash) << backslash.error();
  EXPECT_TRUE(std::get<PresentationFile>(backslash->target).path.ends_with("/a\\b.txt"));

  // Any other readable file is refused, reached directly or through a link.
  const fs::path secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "sk-outside";
  // Both links lie inside the thread's directory and point outside it. A check of the path as
  // written would accept them, so the roots must be compared with the resolved path.
  fs::create_symlink(secret, workdir / "innocent.md");
  fs::create_directory_symlink(dir.path(), workdir / "up");
  // The outside file is reached directly, through a file link, through a directory link and by
  // climbing with `..`; the last target is a system file. Each exists or resolves outside the
  // roots and must give the same error.
  for (const std::string& target : {secret.string(), std::string("innocent.md"), std::string("up/secret.txt"),
                                   std::string("sub/../../../../secret.txt"), std::string("/etc/hostname")}) {
    auto refused = present(target);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), "只能展示当前会话或项目目录中的文件") << target;
  }

  // The run's own directory is a root too.
  auto run_dir = run_directory_create(*runtime, run.id);
  ASSERT_TRUE(run_dir) << run_dir.error();
  std::ofstream(run_dir->path() / "chart.png") << "png";
  EXPECT_TRUE(present((run_dir->path() / "chart.png").string()));
  // The relative, absolute, backslash and chart presentations make four; none of the refused
  // targets was queued.
  EXPECT_EQ(presentation::current(*runtime).size(), 4u);
}

TEST_F(Presentations, TheQueueHoldsThirtyTwoUntilTheFrontEndAcknowledges) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto presented = present("sub/report.md");
    ASSERT_TRUE(presented) << i << ": " << presented.error();
    ids.push_back(presented->id);
  }
  // The thirty-third is refused rather than pushing out the oldest, so nothing the user has not
  // yet seen disappears.
  EXPECT_EQ(present("sub/report.md").error(), "待展示内容过多，请在对话中提供其余链接");
  // An id that is not in the queue is ignored, so a late or repeated acknowledgement does no harm.
  presentation::acknowledge(*runtime, "unknown-id");
  EXPECT_EQ(presentation::current(*runtime).size(), 32u);
  presentation::acknowledge(*runtime, ids[5]);
  auto queue = presentation::current(*runtime);
  ASSERT_EQ(queue.size(), 31u);
  // Removing the sixth entry moves the seventh into its place, so the rest keep their order.
  EXPECT_EQ(queue[5].id, ids[6]);
  // One acknowledgement frees one place, and the new entry goes to the end.
  auto next = present("sub/report.md");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(presentation::current(*runtime).back().id, next->id);
  // The presentations outlive their run.
  set_status(run.id, "succeeded");
  EXPECT_EQ(presentation::current(*runtime).size(), 32u);

  // The tool endpoint's form carries the id and the path.
  const AcceptedPresentation accepted = presentation::accepted(*next);
  EXPECT_EQ(accepted.request_id, next->id);
  EXPECT_EQ(std::get<FileTarget>(accepted.target).path, std::get<PresentationFile>(next->target).path);
  // The run has succeeded by now, so the tool's entry point must apply the same status check as
  // `present`.
  EXPECT_EQ(presentation::present_for_tool(*runtime, run.id, {"sub/report.md"}).error(),
            "只能在当前执行轮次中展示成果");
}

// Eighty attempts meet a queue that nobody empties, so exactly 32 succeed and 48 are refused. That
// holds only if the limit check and the append are one step: otherwise two threads could both see
// 31 entries and both add one.
TEST_F(Presentations, EightThreadsAtOnceNeverQueueMoreThanThirtyTwo) {
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto presented = present("sub/report.md");
        if (presented) {
          ++accepted;
        } else {
          // A refusal for any other reason, such as a store error under contention, must not be
          // counted as a full queue.
          EXPECT_EQ(presented.error(), "待展示内容过多，请在对话中提供其余链接");
          ++refused;
        }
        // Checked during the run as well, because a final count would miss a queue that was over
        // its limit for a moment.
        if (presentation::current(*runtime).size() > 32) ADD_FAILURE() << "queue over its limit";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 32);
  EXPECT_EQ(refused.load(), 48);
  EXPECT_EQ(presentation::current(*runtime).size(), 32u);
}

}  // namespace
}  // namespace kestrova::runtime
