// The reading, archive, feedback, memory-reset and thin commands through the
// in-process invoke entry, signed in, on the desktop's real registry and a
// real store whose rows the tests write with plain SQL.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/reading_commands.hpp"
#include "commands/result_records.hpp"
#include "input/open_with.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "signed_in_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Passed to start_signed_in with the account id c-1. A clone is simply a new instance, since the
// class adds no state of its own.
class CommandsTestClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/commands"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<CommandsTestClient>(); }
};

// Stored as the profile text of the runs that the fixture inserts. The runs are plain rows, so no
// model has to answer at this base_url.
inline constexpr std::string_view kCommandsProfile =
    R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})";

// Rows are written straight into the tables, past the functions that normally create them, so a
// test has to keep them consistent itself: thread() comes before run(), whose rows carry the
// thread's id.
class CommandsOnAStore : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = start_signed_in(desktop, program_search_below(folder.root), std::make_shared<CommandsTestClient>(), "c-1");
    ASSERT_TRUE(runtime);
    profiles = desktop.shell().state<runtime::RuntimeProfiles>();
  }

  // A refused command leaves its message in value, so many tests compare value alone without
  // looking at ok first. The text member holds the answer as written, for the checks of member
  // order.
  InvokeOutcome call(std::string name, json args = json::object()) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args), 30s);
  }

  // The parameters bind to ?1, ?2 and so on in the order given. A failed assertion leaves just
  // this helper: the test is marked as failed but runs on.
  template <class... P>
  void sql(std::string_view statement, const P&... params) {
    auto done = runtime->with_store([&](core::Store& store) { return store.connection().execute(statement, params...); });
    ASSERT_TRUE(done) << done.error().display();
  }
  // Answers -1 when the query fails. The counts, flags and versions the tests expect are never
  // negative, so a failure cannot pass for a result.
  std::int64_t number(const std::string& statement) {
    return runtime->with_store([&](core::Store& store) { return store.connection().query_integer(statement); })
        .value_or(-1);
  }
  // A failed query gives an empty string, which matches no text expected here and makes
  // json::parse throw where a payload is wanted.
  std::string text(const std::string& statement) {
    return runtime
        ->with_store([&](core::Store& store) {
          return store.connection().query_row(statement, [](const core::Row& row) { return row.text(0); });
        })
        .value_or("");
  }

  // Relies on workspace-default being in the store already.
  void thread(std::string_view id) {
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
        "VALUES(?1,'workspace-default','会话',1,1,'manual')",
        id);
  }
  // A run with its user message "<id>-u" and its reply "<id>-a".
  void run(std::string_view thread_id, std::string_view id, std::string_view status = "succeeded",
           std::string_view reply = "回答") {
    // The run id doubles as the client request id, so distinct runs have distinct requests. The
    // times are the same for every status, which leaves the status column as the one thing that
    // sets a queued or running run apart.
    sql("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,finished_at) "
        "VALUES(?1,?2,?1,?3,?4,'问题',1000,2000)",
        id, thread_id, status, kCommandsProfile);
    // One run takes two sequence numbers. The counter is shared by all threads of a test: the
    // first run gets 1 and 2, the second 3 and 4, so the numbers rise within a thread in the order
    // of the calls.
    sql("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
        "VALUES(?1||'-u',?2,?1,?3,'user','问题',0),(?1||'-a',?2,?1,?3+1,'assistant',?4,0)",
        id, thread_id, next_message, reply);
    next_message += 2;
  }
  // The helpers write no reading_versions rows, so tests ask for the version instead of assuming a
  // number. The id is spliced into the statement and must not contain a quote.
  std::int64_t version(std::string_view run_id) {
    return number("SELECT version FROM reading_versions WHERE run_id='" + std::string(run_id) + "'");
  }

  // Members are destroyed in reverse order: the runtime and profiles pointers are let go first,
  // then the desktop, and last the folder the desktop was built on.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<runtime::ProfileRuntime> runtime;
  std::int64_t next_message = 1;
};

// ---- reading ----------------------------------------------------------------

TEST(ReadingOutline, KnownEntriesAtTheirVersionLeaveAndAnEqualOrderIsNull) {
  core::ReadingOutline outline;
  outline.entries = {{"r1", 3, {}}, {"r2", 1, {}}};
  outline.order = {"r1", "r2"};
  auto none = commands::reading::ordered_entries(outline, {});
  EXPECT_EQ(none.entries.size(), 2u);
  EXPECT_EQ(none.order, (std::vector<std::string>{"r1", "r2"}));
  // Both runs are known at their current version and in the same order, so there is nothing to
  // send: no entries, and nullopt instead of a repeated order.
  auto all = commands::reading::ordered_entries(outline, {{"r1", 3, {}}, {"r2", 1, {}}});
  EXPECT_TRUE(all.entries.empty());
  EXPECT_EQ(all.order, std::nullopt);
  // Without a version a known element keeps its entry; another order is sent.
  auto unversioned = commands::reading::ordered_entries(outline, {{"r2", std::nullopt, {}}, {"r1", 2, {}}});
  // r1 stays because the caller knows version 2 and the outline has 3; r2 stays because the caller
  // gave no version to compare.
  ASSERT_EQ(unversioned.entries.size(), 2u);
  EXPECT_EQ(unversioned.order, (std::vector<std::string>{"r1", "r2"}));
  // A thread without runs and nothing known: no entries, order null.
  EXPECT_EQ(commands::reading::ordered_entries({}, {}).order, std::nullopt);
}

TEST_F(CommandsOnAStore, TheOutlineAnswersWhatTheCallerLacks) {
  thread("t");
  run("t", "r1");
  run("t", "r2");
  const InvokeOutcome first = call("reading_outline", {{"threadId", "t"}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["entries"].size(), 2u);
  EXPECT_EQ(first.value["order"], json::array({"r1", "r2"}));
  const json known = json::array({{{"id", "r1"}, {"version", version("r1")}}, {{"id", "r2"}}});
  // r1 is known at its current version and drops out, r2 comes back for lack of a version. The
  // order is null all the same, since it compares the ids alone.
  const InvokeOutcome second = call("reading_outline", {{"threadId", "t"}, {"known", known}});
  ASSERT_TRUE(second.ok) << second.value;
  ASSERT_EQ(second.value["entries"].size(), 1u);
  EXPECT_EQ(second.value["entries"][0]["id"], "r2");
  EXPECT_TRUE(second.value["order"].is_null());
  EXPECT_EQ(call("reading_outline", {{"threadId", "missing"}}).value, "会话不存在");
}

TEST_F(CommandsOnAStore, ReconnectionNotesReachOnlyQueuedAndRunningRuns) {
  const struct {
    const char* status;
    bool noted;
  } cases[] = {{"queued", true}, {"running", true}, {"succeeded", false}, {"failed", false}};
  for (const auto& c : cases) {
    const std::string id = c.status;
    // A thread for each status keeps every outline at a single run, so runs[0] is the one under
    // test.
    thread("t-" + id);
    run("t-" + id, "r-" + id, c.status);
    // This call succeeds for finished runs too, so the difference has to show in the outline and
    // not as an error here.
    ASSERT_TRUE(runtime::reconnect::record_reconnect(*runtime, "r-" + id, "Reconnecting... 1/5"));
    const InvokeOutcome outline = call("reading_outline", {{"threadId", "t-" + id}});
    ASSERT_TRUE(outline.ok) << outline.value;
    ASSERT_EQ(outline.value["state"]["runs"].size(), 1u);
    const json& loaded = outline.value["state"]["runs"][0];
    if (c.noted) {
      // The recorded English note reaches the page as its Chinese wording with the attempt counter
      // 1/5 kept.
      EXPECT_EQ(loaded["reconnecting"], "正在重新连接 1/5") << c.status;
    } else {
      EXPECT_FALSE(loaded.contains("reconnecting")) << c.status;
    }
  }
}

TEST_F(CommandsOnAStore, PagesCountRequestsDropHeldContentAndFailForEditedAwayRuns) {
  thread("t");
  run("t", "r1");
  run("t", "r2");
  // Gives r1 one item at revision 1, the revision that the first request below says it already
  // holds.
  sql("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision) "
      "VALUES('r1/1','r1','r1/1',1,'message','final_answer','回答','completed',NULL,1)");
  sql("UPDATE runs SET content_schema=1 WHERE id='r1'");
  // All 21 requests name the same run, so the limit of 20 counts requests and not distinct runs.
  json twenty_one = json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back({{"id", "r1"}});
  EXPECT_EQ(call("reading_page", {{"threadId", "t"}, {"requests", twenty_one}}).value, "每次最多读取 20 轮对话");
  // No requests is a valid call, answered with the store's revision and empty lists.
  const InvokeOutcome empty = call("reading_page", {{"threadId", "t"}, {"requests", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, (json{{"revision", number("SELECT revision FROM metadata")},
                               {"chunks", json::array()},
                               {"remaining", json::array()}}));

  // A held item leaves `items`, not `item_order`; an older version loses the user messages.
  const json requests = json::array({{{"id", "r1"}, {"version", 0}, {"items", {{{"id", "r1/1"}, {"revision", 1}}}}},
                                     {{"id", "r2"}},
                                     {{"id", "r2"}, {"version", version("r2")}}});
  const InvokeOutcome page = call("reading_page", {{"threadId", "t"}, {"requests", requests}});
  ASSERT_TRUE(page.ok) << page.value;
  // Three requests, two chunks: the last one names r2 at its current version and adds none.
  ASSERT_EQ(page.value["chunks"].size(), 2u);
  const json& held = page.value["chunks"][0];
  EXPECT_TRUE(held["items"].empty());
  EXPECT_EQ(held["item_order"], json::array({"r1/1"}));
  for (const auto& message : held["messages"]) EXPECT_NE(message["role"], "user");
  bool user_sent = false;
  // r2 was first asked for without a version, so its chunk has to include the user message that
  // r1's leaves out.
  for (const auto& message : page.value["chunks"][1]["messages"]) user_sent = user_sent || message["role"] == "user";
  EXPECT_TRUE(user_sent);

  // A run that an edit replaced is no longer an entry.
  run("t", "r3");
  // The row of r2 stays in runs; this edit record alone takes it out of the readable entries, for
  // the page and the detail alike.
  sql("INSERT INTO thread_edits(request_id,thread_id,old_run_id,new_run_id,payload) VALUES('e','t','r2','r3','{}')");
  EXPECT_EQ(call("reading_page", {{"threadId", "t"}, {"requests", json::array({{{"id", "r2"}}})}}).value,
            "目标轮次已不存在，请刷新对话");
  EXPECT_EQ(call("reading_detail", {{"threadId", "t"}, {"runId", "r2"}}).value, "目标轮次已不存在，请刷新对话");
  const InvokeOutcome detail = call("reading_detail", {{"threadId", "t"}, {"runId", "r1"}});
  ASSERT_TRUE(detail.ok) << detail.value;
  EXPECT_EQ(detail.value["items"].size(), 1u);
  // Refused and successful commands must both give their lease back. One that stayed open would
  // hold up the next profile switch.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

// ---- archives -----------------------------------------------------------------

TEST_F(CommandsOnAStore, ArchivedThreadsAreListedRestoredAndDeleted) {
  for (const char* id : {"a", "b", "c"}) thread(id);
  // The times 10, 30 and 20 differ from the order of insertion, so b, c, a can only come from
  // sorting by archived_at.
  sql("UPDATE threads SET archived=1, archived_at=CASE id WHEN 'a' THEN 10 WHEN 'b' THEN 30 ELSE 20 END");
  const InvokeOutcome listed = call("archive_records");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[0]["id"], "b");  // newest first
  EXPECT_EQ(listed.value[0]["kind"], "thread");
  EXPECT_TRUE(listed.value[0]["reference"].is_null());

  // Takes c out of the archive, which is why its deletion is refused further down.
  EXPECT_TRUE(call("restore_archive", {{"id", "c"}}).ok);
  EXPECT_EQ(call("restore_archive", {{"id", "nope"}}).value, "会话不存在");
  // An empty list falls outside the bounds of 1 to 1000 and is refused rather than treated as
  // nothing to do.
  EXPECT_EQ(call("delete_archives", {{"ids", json::array()}}).value, "请选择 1–1000 条归档记录");
  EXPECT_EQ(call("delete_archives", {{"ids", {"c"}}}).value, "只能删除已归档记录，请刷新后重试");
  // Set by hand as if maintenance were running, and cleared again because the deletion below would
  // otherwise be refused as well.
  runtime->memory_maintenance().store(true);
  EXPECT_EQ(call("delete_archives", {{"ids", {"a"}}}).value, "正在维护本地会话或记忆，请稍后再试");
  runtime->memory_maintenance().store(false);

  // Neither thread reached an engine: both go at once.
  const InvokeOutcome deleted = call("delete_archives", {{"ids", {"a", "b"}}, {"publicationIds", nullptr}});
  // A null publicationIds is accepted like one that was left out.
  EXPECT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(call("archive_records").value, json::array());
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id IN ('a','b')"), 0);
  // The deletion must not leave the flag set, or later deletions would be turned away as if
  // maintenance were still running.
  EXPECT_FALSE(runtime->memory_maintenance().load());
}

// ---- feedback -----------------------------------------------------------------

TEST_F(CommandsOnAStore, FeedbackContextIsTheRatedPairWithItsNeighbours) {
  thread("t");
  // The number in each reply lets the test tell from the answer text which pairs were chosen.
  for (int i = 0; i < 10; ++i) run("t", "p" + std::to_string(i), "succeeded", "回答 " + std::to_string(i));
  // The context is three pairs with the rated one in the middle where possible. At the ends the
  // window shifts instead of shrinking: rating pair 9 of 0 to 9 gives 7, 8, 9 with index 2, rating
  // pair 0 gives 0, 1, 2 with index 0.
  const struct {
    int rated;
    std::vector<int> pairs;
    int target;
  } cases[] = {{9, {7, 8, 9}, 2}, {0, {0, 1, 2}, 0}, {5, {4, 5, 6}, 1}};
  for (const auto& c : cases) {
    const InvokeOutcome prepared =
        call("feedback_prepare", {{"thread", "t"}, {"reply", "p" + std::to_string(c.rated) + "-a"}});
    ASSERT_TRUE(prepared.ok) << prepared.value;
    const json draft = json::parse(
        text("SELECT payload FROM reply_feedback_drafts WHERE id='" + prepared.value.get<std::string>() + "'"));
    EXPECT_EQ(draft["target_index"], c.target) << c.rated;
    ASSERT_EQ(draft["context"].size(), c.pairs.size()) << c.rated;
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(draft["context"][i]["answer"], "回答 " + std::to_string(c.pairs[i])) << c.rated;
    }
  }
}

TEST_F(CommandsOnAStore, FeedbackSubmissionsAreCheckedFrozenAndKeptForARetry) {
  thread("t");
  run("t", "r1");
  const InvokeOutcome prepared = call("feedback_prepare", {{"thread", "t"}, {"reply", "r1-a"}});
  ASSERT_TRUE(prepared.ok) << prepared.value;
  const std::string id = prepared.value;
  const std::string invalid = "请选择反馈原因或填写详情（最多4000字）";
  // Each of these characters takes three bytes in UTF-8, so 4000 of them are 12000 bytes: the
  // limit has to count characters.
  std::string four_thousand;
  for (int i = 0; i < 4000; ++i) four_thousand += "字";
  // A reason has to belong to its rating, the rating is case-sensitive, and without a reason the
  // details must hold more than white space. The details are trimmed before they are counted: 4000
  // characters between spaces pass, 4001 do not.
  const struct {
    json rating;
    json reason;
    std::string details;
    bool valid;
  } cases[] = {
      {"positive", "incorrect", "", false},
      {"negative", "solved", "", false},
      {"Positive", "solved", "", false},
      {"positive", nullptr, "  \n ", false},
      {"negative", nullptr, " " + four_thousand + "字 ", false},
      {"negative", "incorrect", "", true},
      {"positive", "solved", "", true},
      {"positive", nullptr, " " + four_thousand + " ", true},
  };
  // The invalid forms all go to the same draft. A refusal by the checks must not freeze it, since
  // the draft is submitted for real further down.
  for (const auto& c : cases) {
    if (c.valid) continue;
    EXPECT_EQ(call("feedback_submit", {{"submission", id}, {"rating", c.rating}, {"reason", c.reason},
                                       {"details", c.details}})
                  .value,
              invalid)
        << c.rating << " " << c.reason;
  }
  for (const auto& c : cases) {
    if (!c.valid) continue;
    // Each valid form needs a draft of its own, because a submission that passes the checks
    // freezes the draft to its values.
    const InvokeOutcome fresh = call("feedback_prepare", {{"thread", "t"}, {"reply", "r1-a"}});
    const InvokeOutcome sent = call("feedback_submit", {{"submission", fresh.value}, {"rating", c.rating},
                                                        {"reason", c.reason}, {"details", c.details}});
    // Accepted by the checks: frozen, then refused by the unconfigured account service.
    EXPECT_NE(sent.value, invalid) << c.rating << " " << c.reason;
    // The draft counts as submitted although the sending failed; this is what ties a retry to the
    // same values.
    EXPECT_EQ(number("SELECT submitted FROM reply_feedback_drafts WHERE id='" + fresh.value.get<std::string>() + "'"),
              1);
  }

  const json form = {{"submission", id}, {"rating", "negative"}, {"reason", "unclear"}, {"details", " 细节 "}};
  const InvokeOutcome first = call("feedback_submit", form);
  // Frozen, then refused by the account client (no sign-in stored here).
  EXPECT_FALSE(first.ok);
  const json frozen = json::parse(text("SELECT payload FROM reply_feedback_drafts WHERE id='" + id + "'"));
  // The stored details are the trimmed ones, without the spaces around them in the form.
  EXPECT_EQ(frozen["details"], "细节");
  EXPECT_EQ(frozen["client_version"], "0.3.3");
  // A retry with the same values sends the same record; other values are refused.
  const InvokeOutcome again = call("feedback_submit", form);
  EXPECT_EQ(again.value, first.value);
  const json kept = json::parse(text("SELECT payload FROM reply_feedback_drafts WHERE id='" + id + "'"));
  EXPECT_EQ(kept["submission_id"], frozen["submission_id"]);
  EXPECT_EQ(kept["submitted_at"], frozen["submitted_at"]);
  // A single changed field is enough for the frozen draft to refuse the form.
  json other = form;
  other["details"] = "别的";
  EXPECT_EQ(call("feedback_submit", other).value, "此次提交已冻结，请重试或重新打开评价");
  // No rating is stored before the service accepted one.
  EXPECT_TRUE(call("feedback_rating", {{"thread", "t"}, {"reply", "r1-a"}}).value.is_null());
  // Clearing succeeds even when no rating is stored.
  EXPECT_TRUE(call("feedback_clear", {{"thread", "t"}, {"reply", "r1-a"}}).ok);
}

TEST_F(CommandsOnAStore, FeedbackOnADraftThatIsGoneSaysSoInItsOwnWords) {
  thread("t");
  run("t", "r1");
  const InvokeOutcome prepared = call("feedback_prepare", {{"thread", "t"}, {"reply", "r1-a"}});
  ASSERT_TRUE(prepared.ok) << prepared.value;
  // Purged as a day-old draft is.
  sql("DELETE FROM reply_feedback_drafts");
  // The rating and reason are a valid pair, so the answer can come only from the missing draft and
  // not from the checks of the values.
  const InvokeOutcome sent = call("feedback_submit", {{"submission", prepared.value}, {"rating", "positive"},
                                                      {"reason", "solved"}, {"details", ""}});
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.value, "此次评价已失效，请重新打开评价");
}

// ---- memory reset, thin bodies -------------------------------------------------

TEST_F(CommandsOnAStore, AMemoryResetRefusedWhileARunIsActiveChangesNothing) {
  thread("t");
  // The running status is what blocks the reset.
  run("t", "r1", "running");
  EXPECT_EQ(call("memory_reset").value, "请等待当前对话完成或停止执行后，再更改记忆设置");
  // The refusal has to come before any change: neither the pending mark nor the maintenance flag
  // may be left behind.
  EXPECT_EQ(number("SELECT reset_pending FROM memory_settings"), 0);
  EXPECT_FALSE(runtime->memory_maintenance().load());
}

TEST_F(CommandsOnAStore, ThinBodiesAnswerTheirOperations) {
  const InvokeOutcome set = call("search_settings_set", {{"mode", "fresh"}});
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.value, "fresh");  // the front end adopts the mode as stored
  EXPECT_EQ(text("SELECT mode FROM search_settings"), "fresh");
  EXPECT_EQ(call("search_settings_get").value, "fresh");
  const InvokeOutcome bad = call("search_settings_set", {{"mode", "sometimes"}});
  EXPECT_FALSE(bad.ok);
  // Only the beginning is compared, as the rest is the detail of the failed conversion.
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `mode` for command `search_settings_set`: "));
  // The rejected mode did not overwrite the stored one.
  EXPECT_EQ(text("SELECT mode FROM search_settings"), "fresh");
  EXPECT_EQ(call("save_project", {{"name", "项目"}, {"directories", json::array()}}).value,
            "请添加 1 至 16 个本地文件夹");
  const fs::path project = folder.root / "project";
  fs::create_directories(project);
  const InvokeOutcome saved = call("save_project", {{"name", "项目"}, {"directories", {project.string()}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const InvokeOutcome loaded = call("project", {{"id", saved.value}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  // The members in the record's order, byte for byte.
  EXPECT_EQ(loaded.text, "{\"id\":" + saved.value.dump() + ",\"name\":\"项目\",\"directories\":[" +
                             json(project.string()).dump() + "]}");
  // A folder below a linked home is saved where it really is; a folder that is a link is refused.
  fs::create_directory_symlink(folder.root, folder.root / "home");
  fs::create_directory_symlink(project, folder.root / "shortcut");
  // home is a link to the root folder, so home/project and project are the same directory, and the
  // saved path is the one without the link.
  const InvokeOutcome linked_home =
      call("save_project", {{"name", "项目"}, {"directories", {(folder.root / "home" / "project").string()}}});
  ASSERT_TRUE(linked_home.ok) << linked_home.value;
  EXPECT_EQ(call("project", {{"id", linked_home.value}}).value["directories"], json::array({project.string()}));
  // Here the last component itself is a link, which is refused even though it leads to a valid
  // folder.
  EXPECT_EQ(call("save_project", {{"name", "项目"}, {"directories", {(folder.root / "home" / "shortcut").string()}}}).value,
            "项目文件夹不支持链接或目录联接");

  // open_local: the target must exist; the launch answers for the chosen program.
  EXPECT_EQ(call("open_local", {{"workspace", saved.value}, {"path", "missing.txt"}}).value, "本地文件或文件夹不存在");
  auto settings = runtime::general_settings::load(*runtime);
  ASSERT_TRUE(settings) << settings.error();
  // The editor is not installed yet at this point, so the launch has to report the chosen program
  // as unavailable.
  settings->open_with = "vscode";
  ASSERT_TRUE(runtime::general_settings::save(*runtime, *settings));
  EXPECT_EQ(call("open_local", {{"workspace", saved.value}}).value, "默认打开应用已不可用，请在常规设置中重新选择");
  // Installed: a real child process gets the canonical path of the target.
  const fs::path log = folder.root / "opened.log";
  // The script writes its arguments to a temporary file and then renames it, so the loop below
  // cannot find a half-written log.
  shell_write(folder.root / "bin" / "code", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log.string() + ".tmp && mv " +
                                              log.string() + ".tmp " + log.string() + "\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(folder.root / "bin" / "code", fs::perms::owner_all);
  shell_write(folder.root / "system-share" / "applications" / "code.desktop",
              "[Desktop Entry]\nType=Application\nName=code\nExec=code %F\n");
  shell_write(project / "sub" / "a.txt", "文本");
  // The detour through sub/.. checks that the program receives the resolved path and not the text
  // of the request.
  const InvokeOutcome opened = call("open_local", {{"workspace", saved.value}, {"path", "sub/../sub/a.txt"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_TRUE(opened.value.is_null());
  // The command does not wait for the child to finish, so the log may appear later; the loop
  // allows 2000 × 10 ms = 20 s.
  for (int i = 0; i < 2000 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, fs::canonical(project / "sub" / "a.txt").string());
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

// A stored snapshot reaches the page with its members in the records' order,
// byte for byte: the snapshot, then its receipt.
TEST_F(CommandsOnAStore, ASnapshotAnswerKeepsItsFieldOrder) {
  // The keys are not in alphabetical order, so an answer that was parsed into a sorted object and
  // written again would differ from this text.
  const std::string snapshot =
      R"({"schema":"etf_shares.v1","dataset":"fixture/etf_shares_v1","symbol":"MOCK_ETF","synthetic":true,)"
      R"("unit":"shares","window":5,"rows":[{"date":"2026-08-31","shares":1000000},)"
      R"({"date":"2026-09-01","shares":1020000},{"date":"2026-09-02","shares":1030000},)"
      R"({"date":"2026-09-03","shares":1060000},{"date":"2026-09-04","shares":1080000},)"
      R"({"date":"2026-09-07","shares":1100000}]})";
  const std::string artifact = "6f1c0b5e-3d2a-4c8b-9e7f-0a1b2c3d4e5f";
  thread("t");
  run("t", "r1", "running");
  // The file is named after the artifact id and lies in the store's own attachments folder, where
  // the command is expected to find it.
  const fs::path file = runtime->with_store([&](core::Store& store) { return store.attachments_dir(); }) /
                        (artifact + ".json");
  shell_write(file, snapshot);
  // The digest and the size below come from the same string as the file, so the row describes
  // exactly what was written.
  const std::string digest = base::sha256_hex(snapshot);
  // No columns are named, so the values depend on the number and order of the table's columns. The
  // artifact id is bound once and fills two of them.
  sql("INSERT INTO artifacts VALUES(?1,'r1',?1,'etf_shares.v1',?2,?3,'ready',100)", artifact, digest,
      static_cast<std::int64_t>(snapshot.size()));
  const InvokeOutcome read = call("read_snapshot", {{"runId", "r1"}, {"artifactId", artifact}});
  ASSERT_TRUE(read.ok) << read.value;
  // The snapshot is spliced in unchanged, which makes any reordering or reformatting of it show as
  // a difference.
  EXPECT_EQ(read.text, R"({"snapshot":)" + snapshot + R"(,"artifact":{"id":")" + artifact + R"(","sha256":")" +
                           digest + R"(","byte_count":)" + std::to_string(snapshot.size()) + "}}");
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
