/*
 * Feeds engine item events through `apply_ok` into one turn and checks the tool call rows that the
 * store ends up holding. A start or completion event is written at once, while an output delta
 * only changes the entry in `turn().native.calls` and marks its id in `native.dirty`, so a test
 * must flush before it reads streamed output back. A successful flush clears the marks and a
 * failed one leaves them. The last test calls `turn_outcome` directly, which maps the engine's
 * end-of-turn status to a run status and a notice.
 */
#include "kestrova/runtime/turn/native_events.hpp"

#include <sqlite3.h>

#include <string>

#include "turn_testing.hpp"

namespace kestrova::runtime {
namespace {

using turn_testing::json;
using turn_testing::kSecret;

// Builds the event params that the tests share; `own` adds what ties them to the current turn.
// Events go in through the base class helpers and results are read back with `tool_call`.
class NativeEventsTest : public turn_testing::TurnTest {
 protected:
  // `extra` is merged last, so it can add members such as `exitCode` and also replace a default
  // such as `command`.
  json command(std::string id, std::string status, json extra = json::object()) {
    json item = {{"id", id}, {"type", "commandExecution"}, {"command", "python3 回测.py"}, {"cwd", "/研究"},
                 {"status", status}};
    item.update(extra);
    return own({{"item", item}});
  }
  // The cut flag is left out unless set, so an ordinary delta has no such member at all, rather
  // than one that is false.
  json output(std::string id, std::string text, bool cut = false) {
    json params = own({{"itemId", id}, {"delta", text}});
    if (cut) params["kestrovaOutputTruncated"] = true;
    return params;
  }
  // `value()` throws when no call with this id is stored, which fails the test instead of
  // comparing against an empty result.
  json result_of(std::string_view id) { return tool_call(id).value().result; }
};

TEST_F(NativeEventsTest, OutputStopsAtTheLimitOnACharacterBoundary) {
  apply_ok("item/started", command("c1", "inProgress"));
  // Leaves two bytes of room, which the "yy" below fills exactly: limit - 2 + 2 = limit.
  apply_ok("item/commandExecution/outputDelta", output("c1", std::string(native_events::kOutputLimit - 2, 'x')));
  apply_ok("item/commandExecution/outputDelta", output("c1", "yy"));
  flush_ok();
  EXPECT_EQ(result_of("c1")["output"].get<std::string>().size(), native_events::kOutputLimit);
  EXPECT_EQ(result_of("c1")["truncated"], false) << "exactly the limit is not truncated";

  // One byte past a full output adds nothing to the text but still has to mark the call dirty, or
  // the flag would not reach the store.
  apply_ok("item/commandExecution/outputDelta", output("c1", "z"));
  flush_ok();
  EXPECT_EQ(result_of("c1")["truncated"], true);
  EXPECT_EQ(result_of("c1")["output"].get<std::string>().size(), native_events::kOutputLimit);

  // A three-byte character that would cross the limit is dropped whole.
  apply_ok("item/started", command("c2", "inProgress"));
  apply_ok("item/commandExecution/outputDelta", output("c2", std::string(native_events::kOutputLimit - 2, 'x')));
  // Each of the two characters takes three bytes and only two are free. The first does not fit, so
  // the text stays at limit - 2 bytes instead of ending in a broken UTF-8 sequence.
  apply_ok("item/commandExecution/outputDelta", output("c2", "收益"));
  flush_ok();
  EXPECT_EQ(result_of("c2")["output"].get<std::string>(), std::string(native_events::kOutputLimit - 2, 'x'));
  EXPECT_EQ(result_of("c2")["truncated"], true);
  // A successful flush leaves no marks, for the truncated call either.
  EXPECT_TRUE(turn().native.dirty.empty());
}

TEST_F(NativeEventsTest, AnEmptyDeltaChangesNothingUnlessItCarriesTheCutFlag) {
  apply_ok("item/started", command("c1", "inProgress"));
  apply_ok("item/commandExecution/outputDelta", output("c1", ""));
  EXPECT_TRUE(turn().native.dirty.empty());
  // The text is still empty, but the flag alone changes `truncated`, so the call needs a write and
  // is marked.
  apply_ok("item/commandExecution/outputDelta", output("c1", "", true));
  EXPECT_EQ(turn().native.dirty.count("c1"), 1u);
  flush_ok();
  EXPECT_EQ(result_of("c1")["truncated"], true);
  EXPECT_EQ(result_of("c1")["output"], "");
}

TEST_F(NativeEventsTest, DeltasOfUnknownOrFinishedCallsAreDropped) {
  // No start came for this id, and a delta does not create a call by itself. The event still
  // succeeds.
  apply_ok("item/commandExecution/outputDelta", output("c9", "早到"));
  EXPECT_FALSE(tool_call("c9"));
  apply_ok("item/started", command("c1", "inProgress"));
  apply_ok("item/completed", command("c1", "completed", {{"exitCode", 0}, {"aggregatedOutput", "完成"}}));
  apply_ok("item/commandExecution/outputDelta", output("c1", "之后"));
  // A repeated start must not reopen a finished call. If it were taken, the status would return to
  // running and the empty `aggregatedOutput` would wipe the stored text.
  apply_ok("item/started", command("c1", "inProgress", {{"aggregatedOutput", ""}}));
  EXPECT_TRUE(turn().native.dirty.empty());
  EXPECT_EQ(tool_call("c1")->status, "completed");
  EXPECT_EQ(result_of("c1")["output"], "完成");
}

// Only an engine status of completed together with the integer exit code 0 is stored as completed.
// A missing code, a non-zero code or a declined command gives failed, and inProgress gives running
// even though it arrives in a completion event.
TEST_F(NativeEventsTest, TheStatusOfACommandFollowsItsExitCode) {
  struct Case {
    const char* id;
    const char* status;
    json exit_code;  // null: absent
    const char* stored;
  };
  // Two rows test the number type. 0.0 equals 0 in value but is a float, so it fails, and
  // 18446744073709551615 is the largest unsigned 64-bit value, which does not fit a signed one and
  // must not pass for success.
  const Case cases[] = {
      {"zero", "completed", 0, "completed"},     {"one", "completed", 1, "failed"},
      {"none", "completed", nullptr, "failed"},  {"fraction", "completed", 0.0, "failed"},
      {"running", "inProgress", nullptr, "running"}, {"declined", "declined", 0, "failed"},
      {"huge", "completed", json::parse("18446744073709551615"), "failed"},
  };
  for (const auto& c : cases) {
    json extra = json::object();
    // A null row stands for a member that is absent, so nothing is added to the item.
    if (!c.exit_code.is_null()) extra["exitCode"] = c.exit_code;
    apply_ok("item/completed", command(c.id, c.status, extra));
    EXPECT_EQ(tool_call(c.id).value().status, c.stored) << c.id;
  }
  // Compared as text because nlohmann::json treats 0 and 0.0 as equal, which would hide a
  // conversion to an integer.
  EXPECT_EQ(result_of("fraction")["exit_code"].dump(), "0.0") << "the exit code is copied unchanged";
}

TEST_F(NativeEventsTest, CompletionKeepsOrReplacesTheStreamedOutput) {
  apply_ok("item/started", command("keep", "inProgress"));
  apply_ok("item/commandExecution/outputDelta", output("keep", "第一行\n", true));
  // Without `aggregatedOutput` the completion keeps the streamed text and its cut flag, including
  // a delta that was never flushed.
  apply_ok("item/completed", command("keep", "completed", {{"exitCode", 0}}));
  EXPECT_EQ(result_of("keep")["output"], "第一行\n");
  EXPECT_EQ(result_of("keep")["truncated"], true);

  apply_ok("item/started", command("replace", "inProgress"));
  apply_ok("item/commandExecution/outputDelta", output("replace", "片段", true));
  // The full output replaces the fragment, and `truncated` is worked out again from the new text,
  // so the flag set by the delta does not survive.
  apply_ok("item/completed", command("replace", "completed", {{"exitCode", 0}, {"aggregatedOutput", "全部输出"}}));
  EXPECT_EQ(result_of("replace")["output"], "全部输出");
  EXPECT_EQ(result_of("replace")["truncated"], false);

  // Ten bytes over, so the limit holds for a completion's own output as well as for deltas. This
  // call also has no start event: a completion alone creates the row.
  const std::string longer(native_events::kOutputLimit + 10, 'o');
  apply_ok("item/completed", command("long", "completed", {{"exitCode", 0}, {"aggregatedOutput", longer}}));
  EXPECT_EQ(result_of("long")["output"].get<std::string>().size(), native_events::kOutputLimit);
  EXPECT_EQ(result_of("long")["truncated"], true);
  EXPECT_EQ(tool_call("long")->arguments, (json{{"command", "python3 回测.py"}, {"cwd", "/研究"}}));
}

// The list is capped at sixteen entries, and `truncated` in the arguments tells that some were
// left out. The result's own `truncated` concerns output, which a file change does not have, so it
// stays false even for seventeen.
TEST_F(NativeEventsTest, FileChangesKeepSixteenSummariesAndCutPathsByCharacters) {
  auto changes = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back({{"path", "策略/" + std::to_string(i) + ".py"}, {"kind", {{"type", "update"}}}, {"diff", "+1"}});
    }
    return list;
  };
  for (std::size_t n : {16u, 17u}) {
    const std::string id = "f" + std::to_string(n);
    apply_ok("item/completed",
             own({{"item", {{"id", id}, {"type", "fileChange"}, {"status", "completed"}, {"changes", changes(n)}}}}));
    const auto call = tool_call(id).value();
    EXPECT_EQ(call.name, "fileChange");
    EXPECT_EQ(call.status, "completed");
    EXPECT_EQ(call.arguments["changes"].size(), 16u) << n;
    EXPECT_EQ(call.arguments["truncated"], n == 17) << n;
    EXPECT_EQ(call.result, (json{{"duration_ms", nullptr}, {"exit_code", nullptr}, {"output", ""}, {"truncated", false}}));
  }
  // An item without `changes` gets an empty list, not null, so readers can iterate over it.
  apply_ok("item/completed", own({{"item", {{"id", "none"}, {"type", "fileChange"}, {"status", "completed"}}}}));
  EXPECT_EQ(tool_call("none")->arguments, (json{{"changes", json::array()}, {"truncated", false}}));

  std::string path;
  // Each character is three bytes, so the path is 6000 bytes long. The cut counts characters: 1024
  // of them are 3072 bytes, and a cut at 1024 bytes would split one.
  for (int i = 0; i < 2000; ++i) path += "路";
  const json summary = native_events::summarize_change({{"path", path}, {"diff", std::string(5000, 'd')}});
  EXPECT_EQ(summary["path"].get<std::string>(), path.substr(0, 1024 * 3));
  EXPECT_EQ(summary["diff"].get<std::string>().size(), 4096u);
  // A missing `kind` is kept as an explicit null.
  EXPECT_TRUE(summary["kind"].is_null());
}

TEST_F(NativeEventsTest, AContextCompactionRunsThenCompletes) {
  const json compaction = own({{"item", {{"id", "k1"}, {"type", "contextCompaction"}}}});
  apply_ok("item/started", compaction);
  EXPECT_EQ(tool_call("k1")->status, "running");
  apply_ok("item/completed", compaction);
  EXPECT_EQ(tool_call("k1")->status, "completed");
  EXPECT_EQ(tool_call("k1")->arguments, json::object());

  // Both refusals concern the id, but the text depends on the item type. In the second event the
  // id is the number 7, which counts as missing because only a string is taken.
  auto missing = apply("item/started", own({{"item", {{"type", "contextCompaction"}}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "上下文压缩事件缺少标识");
  auto no_id = apply("item/started", own({{"item", {{"id", 7}, {"type", "commandExecution"}}}}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "执行记录缺少标识");
}

TEST_F(NativeEventsTest, AnIdleFlushMakesNoStoreCall) {
  apply_ok("item/started", command("c1", "inProgress"));
  flush_ok();  // nothing pending after the start
  // The trace callback writes to this local through a pointer, so the trace has to be removed
  // before the test returns.
  int statements = 0;
  sqlite3* db = store([](core::Store& s) { return s.connection().handle(); });
  // SQLITE_TRACE_STMT fires when a statement starts to run. The comma expression counts it and
  // returns 0.
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT, [](unsigned, void* count, void*, void*) { return ++*static_cast<int*>(count), 0; },
      &statements);
  // Reading the count also resets it, so the check at the end sees only what the flush published.
  published();
  flush_ok();
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(published(), 0);
}

TEST_F(NativeEventsTest, AnOverlongItemIdEndsWithTheStoresTextAndAFailedFlushKeepsTheMark) {
  // 201 characters is more than the store accepts for an id. The entry must not stay in memory
  // after the refusal, or later deltas would find a call that has no row.
  auto refused = apply("item/started", command(std::string(201, 'i'), "inProgress"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "内容为空、过长或包含无效字符");
  EXPECT_TRUE(turn().native.calls.empty());

  apply_ok("item/started", command("c1", "inProgress"));
  apply_ok("item/commandExecution/outputDelta", output("c1", "一行"));
  // Renaming the table makes the flush's write fail while the row and the pending text stay
  // intact. It is renamed back below so that the second flush can show the retry.
  store([&](core::Store& s) {
    conversation_testing::ok(s.connection().execute("ALTER TABLE tool_calls RENAME TO tool_calls_away"));
  });
  EXPECT_FALSE(native_events::flush_pending(turn(), *runtime));
  // The mark is what makes the next flush write the call again; dropping it on failure would lose
  // the line.
  EXPECT_EQ(turn().native.dirty.count("c1"), 1u);
  store([&](core::Store& s) {
    conversation_testing::ok(s.connection().execute("ALTER TABLE tool_calls_away RENAME TO tool_calls"));
  });
  flush_ok();
  EXPECT_TRUE(turn().native.dirty.empty());
  EXPECT_EQ(result_of("c1")["output"], "一行");
}

TEST_F(NativeEventsTest, SavedCallsAreRedactedKeysIncluded) {
  const std::string key(kSecret);
  apply_ok("item/started", command("c1", "inProgress", {{"command", "curl -H \"Authorization: " + key + "\""}}));
  apply_ok("item/commandExecution/outputDelta", output("c1", "token=" + key));
  flush_ok();
  const auto call = tool_call("c1").value();
  EXPECT_EQ(call.arguments["command"], "curl -H \"Authorization: [REDACTED]\"");
  EXPECT_EQ(call.result["output"], "token=[REDACTED]");
  // The in-memory entry is redacted too, unlike the message buffers of the public events, which
  // keep the raw text.
  EXPECT_EQ(turn().native.calls.at("c1").result["output"], "token=[REDACTED]") << "the entry is the stored form";
}

// A refusal turns even a completed turn into a failed run. The notice comes from `error.message`
// or from an error that is plain text, redacted either way, and a failure with neither gets a
// general sentence. A status that is missing or not known is an error, not a failed run.
TEST_F(NativeEventsTest, TheTurnOutcomeFollowsTheStatusAndTheRefusal) {
  struct Case {
    json turn;
    bool refused;
    std::optional<core::RunStatus> status;  // none: the unknown end
    std::optional<std::string> notice;
  };
  const std::string key(kSecret);
  const Case cases[] = {
      {{{"status", "completed"}}, false, core::RunStatus::succeeded, std::nullopt},
      {{{"status", "completed"}}, true, core::RunStatus::failed, std::nullopt},
      {{{"status", "failed"}, {"error", {{"message", "额度不足 " + key}}}}, false, core::RunStatus::failed,
       "额度不足 [REDACTED]"},
      {{{"status", "failed"}, {"error", "直接的文本"}}, false, core::RunStatus::failed, "直接的文本"},
      {{{"status", "failed"}, {"error", {{"code", 5}}}}, false, core::RunStatus::failed,
       "模型执行失败，请稍后重试或新建会话"},
      {{{"status", "interrupted"}, {"error", nullptr}}, false, core::RunStatus::cancelled, std::nullopt},
      {{{"status", "paused"}}, false, std::nullopt, std::nullopt},
      {json::object(), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for each case, since `turn_outcome` writes the notice into it and a leftover
    // would reach the next case.
    execute::TurnState fresh(run.id, turn().thread_id, turn().turn_id);
    fresh.refused = c.refused;
    auto outcome = native_events::turn_outcome(fresh, *runtime, {{"turn", c.turn}});
    if (c.status) {
      ASSERT_TRUE(outcome) << c.turn.dump();
      EXPECT_EQ(*outcome, *c.status) << c.turn.dump();
    } else {
      ASSERT_FALSE(outcome) << c.turn.dump();
      EXPECT_EQ(outcome.error(), "引擎返回未知终态");
    }
    EXPECT_EQ(fresh.notice, c.notice) << c.turn.dump();
  }
}

}  // namespace
}  // namespace kestrova::runtime
