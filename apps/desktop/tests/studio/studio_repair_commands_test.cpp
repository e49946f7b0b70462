// The studio's repair and log commands through the in-process invoke entry,
// signed in, on the desktop's real registry, and the page failure that
// published statuses open and resolve.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <thread>

#include "../shell/signed_in_testing.hpp"
#include "studio_testing.hpp"
#include "input/open_with.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/test_support/golden.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/studio/studio_repair_send.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "studio/studio_repair_commands.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::shell_answer;
using shell::testing::shell_write;

// Holds no state, so a clone is simply a new instance. The fixed namespace belongs to the tests of
// this fixture; whatever is not overridden here keeps the base class's behaviour.
class RepairTestClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/repair"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<RepairTestClient>(); }
};

// Compared with the answer's `text`, not with its parsed value, so the order of the keys and the
// explicit nulls are part of what the page is promised.
constexpr std::string_view kEmptyNotice =
    R"({"failure_id":null,"pending":false,"thread_id":null,"workspace_id":null,"request_id":null})";

// Tests work on one profile from two sides: through commands, as the page does, and directly
// through `studio`, `runtime` and the files below `paths`. That lets them set up a state the
// commands did not make and then see what the commands answer to it.
class StudioRepairCommands : public ::testing::Test {
 protected:
  // A fatal assertion here keeps gtest from running the test body, so the tests use these pointers
  // without checking them again. `paths` comes from the profile runtime and can be filled only
  // once sign-in has given one.
  void SetUp() override {
    runtime = shell::testing::start_signed_in(desktop, shell::testing::program_search_below(folder.root),
                                              std::make_shared<RepairTestClient>(), "r-1");
    ASSERT_TRUE(runtime);
    profiles = desktop.shell().state<runtime::RuntimeProfiles>();
    studio = desktop.shell().state<Studio>();
    ASSERT_TRUE(studio);
    paths = runtime::studio_paths::research_layout(*runtime);
    // The tests put files straight into the profile's directories, and std::ofstream creates no
    // parent directory. A directory that already exists is no error here.
    fs::create_directories(paths.research / "state");
    fs::create_directories(paths.logs);
  }

  // Goes through the in-process invoke entry and blocks the test thread until the answer is there.
  // A command without parameters is sent an empty object, not null.
  shell::InvokeOutcome call(std::string name, json args = json::object()) {
    auto future = shell::invoke_in_process(desktop.shell(), std::move(name), shell::CommandPayload::of(std::move(args)));
    // Bounds the wait so that a command that hangs fails its test instead of stalling the run. The
    // caller then gets a default-constructed outcome along with the recorded failure.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return {};
    }
    return future.get();
  }

  // Reads the saved failure afresh at each call, so a result held from an earlier call does not
  // follow later changes. No failure and an unreadable one both come back as nullopt, but the
  // second also fails the test.
  std::optional<runtime::studio_repair::PageFailure> failure() {
    auto read = runtime::studio_repair::read_page_failure(*runtime);
    // gtest evaluates the streamed message only when the expectation fails, so `error()` is not
    // asked of a result that holds a value.
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  // Changes the shared status in place and then publishes it. Fields that `change` leaves alone
  // keep their values from the publish before, so the order of calls within a test matters.
  // Changing the status without this helper skips the publishing step, which is what opens and
  // resolves page failures.
  void publish(const std::function<void(StudioBuildStatus&)>& change) {
    studio->status()->change(change);
    studio_runtime::publish_status(desktop.shell(), *studio);
  }

  // Declared before `desktop`, which is built from it. Members go in reverse order, so the shared
  // pointers below are released first, then the desktop, and the folder last.
  shell::testing::HostFolder folder;
  shell::testing::DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<Studio> studio;
  std::shared_ptr<runtime::ProfileRuntime> runtime;
  core::ResearchPaths paths;
};

TEST_F(StudioRepairCommands, RepairLetsMaterialTextsThroughAndReplacesEveryOtherRefusal) {
  auto status = call("studio_repair_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.text, kEmptyNotice);
  test_support::record_golden("studio_repair_status/none", status.value);
  auto listed = call("studio_pending_sources");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.text, "[]");
  test_support::record_golden("studio_pending_sources/none", listed.value);

  // "修复请求无效" and "页面状态已改变，请重新查看" alike.
  for (const std::string& request : std::vector<std::string>{"abc", base::new_uuid_v4()}) {
    // `abc` is no UUID while the second request id is one, and no failure with the id `x` exists.
    // Both calls must end in the same text, so the page cannot tell the two reasons apart.
    auto refused = call("studio_repair", {{"failureId", "x"}, {"requestId", request}, {"selection", nullptr}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, kRepairRefused);
  }

  // A page failure in the code whose materials cannot be prepared here.
  ASSERT_TRUE(runtime::studio_repair::open_failure(*runtime, "rev", "b", "构建失败"));
  // The id is made when the failure is opened, so it has to be read back from the profile before a
  // request can name it.
  const std::string id = failure()->id;
  status = call("studio_repair_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["failure_id"], id);
  EXPECT_EQ(status.value["pending"], false);
  test_support::record_golden("studio_repair_status/failure", status.value);
  // Leaves out `selection`, which the loop above passes as null. The failure exists and the
  // request id is valid, so the request gets as far as preparing the materials, and that step's
  // own text comes through in place of kRepairRefused.
  auto materials = call("studio_repair", {{"failureId", id}, {"requestId", base::new_uuid_v4()}});
  ASSERT_FALSE(materials.ok);
  EXPECT_EQ(materials.value, runtime::studio_work::kPreflightFailed);
}

// A page failure that does not read goes aside, kept as it was, and the
// status answers no failure instead of the reader's text at every ask.
TEST_F(StudioRepairCommands, ADamagedPageFailureGoesAsideAndTheStatusAnswers) {
  const fs::path file = runtime::studio_repair::page_failure_path(*runtime);
  // Balanced JSON that gives `id` twice and has no other field, so this is not the case of a file
  // cut off halfway.
  const std::string damaged = R"({"id":"x","id":"y"})";
  // The temporary stream is closed at the end of this statement, which puts the bytes in the file
  // before the command reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
  auto status = call("studio_repair_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.text, kEmptyNotice);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // Matches by prefix, since the rest of the name is not fixed here. Exactly one such file must
    // exist after the single status call.
    if (entry.path().filename().string().starts_with("page-failure.json.invalid-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // Read in binary and compared byte for byte: the file set aside must hold the damaged text
  // itself, not a rewritten form of it.
  std::ifstream in(aside.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
}

TEST_F(StudioRepairCommands, AListingFailureReachesThePageUnchanged) {
  // A lone brace is JSON that ends too early. The expected text is taken from the loader itself,
  // so the test holds whatever wording the loader uses.
  shell_write(paths.research / "pending" / "updates" / "x" / "source-state.json", "{");
  auto expected = core::project_review::load_pending(paths.research);
  ASSERT_FALSE(expected);
  auto listed = call("studio_pending_sources");
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.value, expected.error());
  // In the first test the id `x` is answered with kRepairRefused. Here the unreadable pending
  // entry decides the answer instead, and its text is passed on as it is.
  auto repaired = call("studio_repair", {{"failureId", "x"}, {"requestId", base::new_uuid_v4()}});
  ASSERT_FALSE(repaired.ok);
  EXPECT_EQ(repaired.value, expected.error());
}

TEST_F(StudioRepairCommands, TheIdOfAPendingEntryTakesThePendingPathBesideAPageFailure) {
  // An official update whose merge with the account's change conflicts.
  auto repository = runtime->managed_git();
  ASSERT_TRUE(repository) << repository.error();
  // The references below point into `update`, which therefore has to stay alive to the end of the
  // test.
  const auto update = testing::pending_official_update(*repository, paths.research, folder.root);
  const core::Review& review = update.review;
  const std::string& ours = update.ours;
  const std::string& theirs = update.theirs;
  auto folder_of = core::project_review::pending_dir(review, paths.research);
  ASSERT_TRUE(folder_of);
  // The merge has to fail, or the entry would be no conflict. It is handed a path for
  // conflict.json inside the entry's own pending folder.
  ASSERT_FALSE(core::project_repository::merge_versions(*repository, ours, theirs, std::nullopt,
                                                        *folder_of / "conflict.json"));
  auto listed = call("studio_pending_sources");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], review.id);
  test_support::record_golden("studio_pending_sources/conflict", listed.value);

  // The page failure would answer "请从设置中的更新页面处理此问题" (replaced);
  // the pending entry reaches its materials, which this profile cannot stage.
  ASSERT_TRUE(runtime::studio_repair::open_failure(*runtime, "rev", "b", "d"));
  // Clears `code_problem` by writing the saved failure directly. Two ids can now be named in a
  // request: that of the pending entry and that of the page failure, and they must lead to
  // different answers.
  auto page = failure();
  page->code_problem = false;
  ASSERT_TRUE(core::write_json_atomically(runtime::studio_repair::page_failure_path(*runtime), *page));
  auto repaired = call("studio_repair", {{"failureId", review.id}, {"requestId", base::new_uuid_v4()}});
  ASSERT_FALSE(repaired.ok);
  EXPECT_EQ(repaired.value, runtime::studio_work::kPreflightFailed);
  // kPreflightFailed alone would not tell the two paths apart, because a page failure with a code
  // problem gives it too, as the first test shows. The id in the recorded error proves that the
  // pending entry was the one being prepared.
  const json recorded = json::parse(testing::file_text(paths.research / runtime::studio_work::kPreflightErrorFile));
  EXPECT_EQ(recorded["id"], review.id);
  // The counterpart: with the pending entry still there, the page failure's own id is refused
  // before any materials are prepared.
  auto refused = call("studio_repair", {{"failureId", page->id}, {"requestId", base::new_uuid_v4()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kRepairRefused);
}

TEST_F(StudioRepairCommands, PublishedStatusesOpenAndResolveThePageFailureOfTheirOwnProfileOnly) {
  // The two characters written over the start take three bytes each in UTF-8, so they replace
  // exactly six and the log stays at 70000 bytes.
  std::string log_text(70000, 'x');
  log_text.replace(0, 6, "日志");
  shell_write(paths.logs / "build.log", log_text);
  // Sets a complete failing status of this profile. The cases below call it first and then change
  // single fields, so a different outcome comes from those fields; calling it last would undo
  // their changes.
  auto failing = [&](StudioBuildStatus& status) {
    status.mode = "account";
    status.results = paths.library.string();
    status.build = "fixture1";
    status.phase = "error";
    status.revision = "rev-1";
    status.code_problem = true;
    status.error = "构建失败";
    status.log = (paths.logs / "build.log").string();
  };
  // Differs from the failing status in its mode alone, and must leave no page failure behind.
  publish([&](StudioBuildStatus& status) {
    failing(status);
    status.mode = "guest";
  });
  EXPECT_FALSE(failure());
  // Back in account mode, but with the results directory of some other library, so the failure is
  // not this profile's.
  publish([&](StudioBuildStatus& status) {
    failing(status);
    status.results = (folder.root / "other" / "library").string();
  });
  EXPECT_FALSE(failure());

  publish(failing);
  auto opened = failure();
  ASSERT_TRUE(opened);
  const auto failed_status = call("studio_status");
  ASSERT_TRUE(failed_status.ok) << failed_status.value;
  EXPECT_EQ(failed_status.value["phase"], "error");
  test_support::record_golden("studio_status/error", failed_status.value);
  EXPECT_EQ(opened->revision, "rev-1");
  EXPECT_EQ(opened->previous_build, "fixture1");
  // The diagnostic is the error, a newline, and then the log's beginning, not its end, cut at
  // kLogExcerptBytes.
  EXPECT_EQ(opened->diagnostic, "构建失败\n" + log_text.substr(0, studio_runtime::kLogExcerptBytes));
  EXPECT_TRUE(opened->code_problem);

  // Error and log still hold their values from the failing publish, so resolving does not wait for
  // them to be cleared. The failure stays on record and is marked as resolved.
  publish([&](StudioBuildStatus& status) { status.phase = "ready"; status.code_problem = false; });
  EXPECT_TRUE(failure()->resolved);

  // A log outside the profile's log location gives no excerpt.
  shell_write(folder.root / "foreign.log", "外部日志");
  // As text this path begins with the log directory, but its `..` parts lead out of it, so
  // comparing prefixes would wrongly accept it. Without an excerpt the diagnostic is the bare
  // error, with no newline after it.
  publish([&](StudioBuildStatus& status) {
    failing(status);
    status.revision = "rev-2";
    status.log = (paths.logs / ".." / ".." / ".." / "foreign.log").string();
  });
  EXPECT_EQ(failure()->diagnostic, "构建失败");

  publish([&](StudioBuildStatus& status) {
    failing(status);
    status.phase = "building";
    status.error.reset();
    status.code_problem = false;
  });
  const auto building = call("studio_status");
  ASSERT_TRUE(building.ok) << building.value;
  EXPECT_EQ(building.value["phase"], "building");
  test_support::record_golden("studio_status/building", building.value);
}

TEST_F(StudioRepairCommands, OpenLogStartsTheChosenProgramWithAnOwnLogOnly) {
  auto none = call("studio_open_log");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value, kNoBuildLog);

  shell_write(folder.root / "outside.log", "外部");
  shell_write(paths.logs / "build.log", "构建日志");
  fs::create_symlink(folder.root / "outside.log", paths.logs / "linked.log");
  // Three ways to point outside: a plain foreign path, one that leaves the log directory through
  // `..`, and a link inside it whose target is elsewhere. The link shows that the place a path
  // resolves to counts, not its spelling.
  for (const fs::path& log : {folder.root / "outside.log", paths.logs / ".." / "x", paths.logs / "linked.log"}) {
    SCOPED_TRACE(log.string());
    // Changes the status without publishing it, which is enough because the command takes the log
    // path from the status when it is called.
    studio->status()->change([&](StudioBuildStatus& status) { status.log = log.string(); });
    auto refused = call("studio_open_log");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, studio_runtime::kLogForeign);
  }

  auto settings = runtime::general_settings::load(*runtime);
  ASSERT_TRUE(settings) << settings.error();
  settings->open_with = "vscode";
  ASSERT_TRUE(runtime::general_settings::save(*runtime, *settings));
  const fs::path opened = folder.root / "opened.log";
  shell_write(folder.root / "bin" / "code", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened.string() + ".tmp && mv " +
                                              opened.string() + ".tmp " + opened.string() + "\n");
  // The script was written as a plain file and needs the execute bit before it can be started.
  fs::permissions(folder.root / "bin" / "code", fs::perms::owner_all);
  // The %F in the Exec line is where a desktop entry takes its files, so the log's path reaches
  // the script as an argument. Script and entry both lie below `folder.root`, the directory given
  // to the program search in SetUp.
  shell_write(folder.root / "system-share" / "applications" / "code.desktop",
              "[Desktop Entry]\nType=Application\nName=code\nExec=code %F\n");
  studio->status()->change([&](StudioBuildStatus& status) { status.log = (paths.logs / "build.log").string(); });
  auto launched = call("studio_open_log");
  ASSERT_TRUE(launched.ok) << launched.value;
  EXPECT_TRUE(launched.value.is_null());
  // The command answers without waiting for the program's output, so the file may come later. The
  // wait is at most 2000 times 10 ms, about 20 s; if nothing appears, `line` stays empty and the
  // comparison fails.
  for (int i = 0; i < 2000 && !fs::exists(opened); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(opened);
  std::string line;
  std::getline(in, line);
  // The program must be given the canonical path, with links and `..` resolved.
  EXPECT_EQ(line, fs::canonical(paths.logs / "build.log").string());
}

}  // namespace
}  // namespace kestrova::desktop::studio
