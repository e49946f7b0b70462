// What the end of a turn leaves: the thread's next run and the states of its
// follow-ups and goal; and the engine's confirmation of steering messages.

#include "kestrova/runtime/conversation/followups.hpp"

#include <functional>
#include <map>

#include "conversation_testing.hpp"
#include "kestrova/core/goal_runs.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/runtime/conversation/goals.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;
using core::FollowupMode;
using core::RunStatus;
using State = std::pair<std::string, std::optional<std::string>>;  // status, error or reason

// Ends turns with resume_after_turn and checks the returned next run together with the states left
// on the run, its follow-ups and its goal. The table test has each row arrange follow-ups on a
// fresh running run, ends the turn, then reloads everything from the store. MarkDeliveredTest
// covers the other direction, the engine's confirmation of a steering message. There a follow-up
// is sent, moved to sending with begin_steer_delivery, and then confirmed by an item whose
// clientId is the follow-up's id.
class ResumeTest : public ConversationTest {
 protected:
  std::string send(const core::Run& run, FollowupMode mode) {
    return ok(followups::send_followup(*runtime, followup(run, mode))).id;
  }
  // The change needs the current revision, so the follow-up is loaded first; the id stays the
  // same.
  std::string pause(const std::string& id) {
    const core::Followup f = load_followup(id);
    return ok(followups::change_followup(*runtime, id, f.revision, "pause", {})).id;
  }
  // The run's next steer follow-up, handed to the engine.
  void begin_steer(const core::Run& run) {
    // The lambda returns void because ASSERT_TRUE leaves it with a bare return.
    store([&](core::Store& s) { ASSERT_TRUE(ok(core::begin_steer_delivery(s, run.id))); });
  }
};

TEST_F(ResumeTest, StatusFollowupsAndGoalGiveTheNextRunAndTheStatesLeft) {
  // Follow-up ids exist only once `arrange` has sent them, so rows name follow-ups by key, and
  // `ids` maps each key to its id.
  struct Row {
    std::string name;
    RunStatus status;
    bool goal;
    bool closing;
    // Sends the follow-ups of the run, named by keys.
    std::function<void(const core::Run&, std::map<std::string, std::string>&)> arrange;
    std::string next;  // "" none, "goal" a continuation, else the key of the dispatched follow-up
    std::map<std::string, State> followups;
    // Unset means the goal is not checked, as in the rows that start without one.
    std::optional<State> goal_after;
  };
  const auto unfinished = std::optional<std::string>(followups::kTurnNotCompleted);
  const std::vector<Row> rows = {
      {"succeeded with a queued and a paused follow-up", RunStatus::succeeded, false, false,
       [&](const core::Run& run, auto& ids) {
         // Both are queued follow-ups, but the paused one is passed over and keeps its state,
         // while the first becomes the next run.
         ids["queued"] = send(run, FollowupMode::queue);
         ids["paused"] = pause(send(run, FollowupMode::queue));
       },
       "queued",
       {{"queued", {"dispatched", std::nullopt}}, {"paused", {"paused", std::nullopt}}},
       std::nullopt},
      {"succeeded while a steering message is being sent", RunStatus::succeeded, true, false,
       [&](const core::Run& run, auto& ids) {
         ids["sending"] = send(run, FollowupMode::steer);
         // Has to come after the steer is sent, as it takes the run's next steer follow-up. The
         // turn then ends with the delivery unconfirmed: that message becomes uncertain, and queue
         // and goal pause rather than run on without knowing whether it arrived.
         begin_steer(run);
         ids["queued"] = send(run, FollowupMode::queue);
       },
       "",
       {{"sending", {"uncertain", std::string(core::followup_errors::kSteerUnconfirmed)}},
        {"queued", {"paused", std::string(followups::kSteerUnconfirmedQueue)}}},
       State{"paused", std::string(followups::kSteerUnconfirmedGoal)}},
      {"a steer follow-up still pending at the end", RunStatus::succeeded, false, false,
       [&](const core::Run& run, auto& ids) { ids["steer"] = send(run, FollowupMode::steer); },
       "",
       {{"steer", {"paused", std::string(core::followup_errors::kSteerNotSent)}}},
       std::nullopt},
      {"failed", RunStatus::failed, true, false,
       [&](const core::Run& run, auto& ids) { ids["queued"] = send(run, FollowupMode::queue); },
       "",
       {{"queued", {"paused", unfinished}}},
       State{"paused", std::string(core::goal_execution::kUnfinishedTurnReason)}},
      {"interrupted", RunStatus::interrupted, false, false,
       [&](const core::Run& run, auto& ids) { ids["queued"] = send(run, FollowupMode::queue); },
       "",
       {{"queued", {"paused", unfinished}}},
       std::nullopt},
      {"succeeded with a goal and nothing queued", RunStatus::succeeded, true, false,
       [](const core::Run&, auto&) {}, "goal", {}, State{"active", std::nullopt}},
      {"goal accounting fails", RunStatus::succeeded, true, false,
       [&](const core::Run& run, auto& ids) {
         ids["queued"] = send(run, FollowupMode::queue);
         store([&](core::Store& s) {
           // Text in this column makes the goal accounting fail. The run still ends as succeeded,
           // but the queue and the goal pause with the same reason, and no next run is returned.
           ok(s.connection().execute("UPDATE goal_runs SET progressed='unreadable' WHERE run_id=?1", run.id));
         });
       },
       "",
       {{"queued", {"paused", "goal"}}},
       State{"paused", "goal"}},
      // Last: the closing flag stays set.
      {"succeeded while closing", RunStatus::succeeded, true, true,
       [&](const core::Run& run, auto& ids) { ids["queued"] = send(run, FollowupMode::queue); },
       "",
       {{"queued", {"paused", unfinished}}},
       State{"active", std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The goal is set up with the run here, before `arrange`, since the accounting row changes
    // this run's goal_runs entry.
    const core::Run run = running(std::nullopt, row.goal);
    std::map<std::string, std::string> ids;
    row.arrange(run, ids);
    // Set after `arrange`, so the follow-ups are sent while the runtime is still open. Closing
    // pauses the queue but leaves the goal active, without a continuation.
    if (row.closing) runtime->set_closing();
    const std::optional<core::Run> next = followups::resume_after_turn(*runtime, run, row.status, std::nullopt);
    EXPECT_EQ(load_run(run.id).status, row.status);
    if (row.next.empty()) {
      // The prompt is read just when the check fails, which is when `next` holds a run.
      EXPECT_FALSE(next) << next->prompt;
    } else if (row.next == "goal") {
      ASSERT_TRUE(next);
      EXPECT_EQ(next->prompt, goals::kContinuationPrompt);
      // The prefix marks the run as a goal continuation; it is returned queued, not yet started.
      EXPECT_TRUE(next->client_request_id.starts_with("goal:")) << next->client_request_id;
      EXPECT_EQ(next->status, RunStatus::queued);
    } else {
      ASSERT_TRUE(next);
      // Links both sides: the dispatched follow-up must name the very run that was returned.
      EXPECT_EQ(load_followup(ids.at(row.next)).run_id, std::optional<std::string>(next->id));
    }
    const std::optional<core::Goal> goal = goal_of(run.thread_id);
    // "goal" in an expected error or reason stands for the booking failure's text.
    const auto expected = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
      // Other texts, and no text, pass through unchanged; an unset optional also compares unequal
      // to "goal".
      if (text != "goal") return text;
      // The failure text has a variable tail, so its prefix is checked and the goal's full reason
      // then serves as the expected value. The follow-up's error must therefore equal that reason
      // exactly. Without the prefix, a text ending in an ellipsis is returned as a readable
      // mismatch.
      return goal && goal->reason && goal->reason->starts_with(followups::kGoalProgressFailed)
                 ? goal->reason
                 : std::optional<std::string>("目标进度保存失败：…");
    };
    for (const auto& [key, state] : row.followups) {
      const core::Followup followup = load_followup(ids.at(key));
      EXPECT_EQ(followup.status, state.first) << key;
      EXPECT_EQ(followup.error, expected(state.second)) << key;
    }
    if (row.goal_after) {
      ASSERT_TRUE(goal);
      EXPECT_EQ(goal->status, row.goal_after->first);
      EXPECT_EQ(goal->reason, expected(row.goal_after->second));
    }
  }
  // resume_after_turn hands the next run back to its caller; starting it here as well would run it
  // twice.
  EXPECT_TRUE(started().empty()) << "the turn task runs the next run itself";
}

TEST_F(ResumeTest, AFailedFinishEndsTheRunFailedWithTheRedactedText) {
  runtime->known_secrets().insert("sk-finish-secret-42");
  const core::Run run = running();
  // An active status is not an end: the store refuses it and the run fails.
  followups::resume_after_turn(*runtime, run, RunStatus::running, "sk-finish-secret-42");
  const core::Run ended = load_run(run.id);
  EXPECT_EQ(ended.status, RunStatus::failed);
  // The whole column is compared, so it holds the store's refusal alone and not the text passed in
  // with the end.
  EXPECT_EQ(text("SELECT error FROM runs WHERE id=?1", run.id), "结束执行需要明确终态");
}

// ---- the engine's confirmation ----------------------------------------------

class MarkDeliveredTest : public ConversationTest {
 protected:
  // clientId is what ties the engine's item to a follow-up; the item's own id is the same for each
  // call.
  nlohmann::json item(std::string_view client_id) {
    return {{"type", "userMessage"}, {"id", "item-1"}, {"clientId", client_id}, {"content", nlohmann::json::array()}};
  }
  // A delivered follow-up shows up in the conversation under this source id, so the count tells
  // whether it was added, and how often.
  std::int64_t delivered_items(std::string_view id) {
    return number("SELECT COUNT(*) FROM conversation_items WHERE source_id=?1", "followup/" + std::string(id));
  }
};

TEST_F(MarkDeliveredTest, StartAndCompletionOfOneItemDeliverOnceWithTheAttachmentNames) {
  const core::Run run = running();
  core::FollowupRequest request = followup(run, FollowupMode::steer, "看看这两个");
  for (const char* name : {"a", "b"}) {
    const auto staged = store([&](core::Store& s) {
      return ok(core::add_draft_attachment(s, run.thread_id, name, "text", "text/plain", name));
    });
    // The ids go into the request before it is sent; their order, a then b, is the order of the
    // names in the delivered text.
    request.request.attachments.push_back(staged.id);
  }
  const core::Followup sent = ok(followups::send_followup(*runtime, request));
  store([&](core::Store& s) { ASSERT_TRUE(ok(core::begin_steer_delivery(s, run.id))); });
  const std::string turn = "turn-" + run.id;
  ok(followups::mark_delivered(*runtime, run.id, turn, item(sent.id)));
  // The engine reports one item at its start and again at its completion, so the repeat has to
  // succeed without adding a second conversation item.
  ok(followups::mark_delivered(*runtime, run.id, turn, item(sent.id)));
  EXPECT_EQ(load_followup(sent.id).status, "delivered");
  EXPECT_EQ(delivered_items(sent.id), 1);
  EXPECT_EQ(text("SELECT content FROM conversation_items WHERE source_id=?1", "followup/" + sent.id),
            "看看这两个\n\n附件：a、b");
}

TEST_F(MarkDeliveredTest, OtherRunsDeliveredAndUnknownFollowupsChangeNothing) {
  const core::Run run = running();
  const core::Run other = running();
  const core::Followup elsewhere = ok(followups::send_followup(*runtime, followup(other, FollowupMode::steer)));
  // Leaves the other run's message in sending, the state in which a confirmation could take
  // effect; what protects it below is that it belongs to another run.
  store([&](core::Store& s) { ASSERT_TRUE(ok(core::begin_steer_delivery(s, other.id))); });
  const core::Followup mine = ok(followups::send_followup(*runtime, followup(run, FollowupMode::steer)));
  store([&](core::Store& s) { ASSERT_TRUE(ok(core::begin_steer_delivery(s, run.id))); });
  const std::string turn = "turn-" + run.id;
  ok(followups::mark_delivered(*runtime, run.id, turn, item(mine.id)));
  // Kept as a snapshot, so the later comparison notices any changed field and not just the status.
  const core::Followup delivered = load_followup(mine.id);

  // After the foreign, delivered and unknown ids come items that fail by form: a wrong type, a
  // misspelled key, and a clientId that is a number.
  const std::vector<nlohmann::json> items = {
      item(elsewhere.id),  // another run's
      item(mine.id),       // delivered already
      item("5b8e2a0c-0000-4000-8000-000000000000"),
      {{"type", "agentMessage"}, {"clientId", elsewhere.id}},
      {{"type", "userMessage"}, {"clientIdx", elsewhere.id}},
      {{"type", "userMessage"}, {"clientId", 7}},
  };
  for (const auto& value : items) {
    // Items that confirm nothing are no error: the call must succeed, since the engine may report
    // messages that are no follow-ups.
    EXPECT_TRUE(followups::mark_delivered(*runtime, run.id, turn, value)) << value.dump();
  }
  EXPECT_EQ(load_followup(mine.id), delivered);
  EXPECT_EQ(load_followup(elsewhere.id).status, "sending");
  EXPECT_EQ(delivered_items(elsewhere.id), 0);
  EXPECT_EQ(delivered_items(mine.id), 1);
}

}  // namespace
}  // namespace kestrova::runtime
