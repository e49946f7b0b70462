/*
 * Checks which threads are reported as needing input or as unread, by writing rows straight into
 * the tables and reading thread_attention_states back. The fixture's helpers build threads, runs,
 * question calls and answers, and states() reduces the answer to a map of two-digit strings. One
 * test covers many thread situations at once; the other covers which run of a thread counts. Run
 * ids follow a naming rule that states() checks, so the run that should count must be called after
 * its thread.
 */
#include <kestrova/core/thread_attention.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestrova::core {
namespace {

using testing::ok;

class ThreadAttentionTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Connection& db = opened.store.connection();

  // A thread with one run of `status`.
  void thread_with_run(std::string_view thread, std::string_view status) {
    // The thread goes in before the run that refers to it. The "-r" suffix is the name states()
    // expects.
    testing::insert_thread(db, thread);
    testing::insert_run(db, std::string(thread) + "-r", thread, status);
  }
  void question_call(std::string_view run, std::string_view call, std::string_view tool,
                     std::string_view result) {
    ok(db.execute("INSERT INTO tool_calls VALUES(?1,?2,?3,'{}',?4,'null','succeeded')", run, call,
                  tool, result));
  }
  // Records an answer the way the query looks for it: as a follow-up whose id is the question's
  // id.
  void answer(std::string_view question_id, std::string_view thread, std::string_view run) {
    ok(db.execute(
        "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
        "VALUES(?1,?2,?3,'{}','{}',?4,'queue','pending')",
        question_id, thread, run, testing::kProfileJson));
  }

  // Thread id -> "needs_input/unread" as "10", "01", ...
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    for (const ThreadAttention& a : ok(thread_attention_states(db))) {
      // A wrong run is reported as a failure without stopping the loop, so the map is still filled
      // for the comparison.
      EXPECT_EQ(a.run_id, a.thread_id + "-r") << a.thread_id;
      out[a.thread_id] = std::string(a.needs_input ? "1" : "0") + (a.unread ? "1" : "0");
    }
    return out;
  }
};

TEST_F(ThreadAttentionTest, OpenQuestionsAndUnreadEndsAreFlagged) {
  const std::string open_question = R"({"questions":[{"id":"q1"},{"id":"q2"}]})";
  thread_with_run("asks-async", "running");
  question_call("asks-async-r", "c1", kAsyncQuestionTool, open_question);
  thread_with_run("asks", "running");
  // "resolved":0 leaves the question open, in contrast to the true used for the next thread.
  question_call("asks-r", "c1", kQuestionTool, R"({"questions":[{"id":"q3"}],"resolved":0})");
  thread_with_run("resolved", "running");
  question_call("resolved-r", "c1", kAsyncQuestionTool,
                R"({"questions":[{"id":"q4"}],"resolved":true})");
  // Has the same open questions as the first thread; the tool's name alone keeps it from being
  // flagged.
  thread_with_run("other-tool", "running");
  question_call("other-tool-r", "c1", "shell", open_question);
  thread_with_run("answered", "running");
  question_call("answered-r", "c1", kAsyncQuestionTool, R"({"questions":[{"id":"q5"}]})");
  answer("q5", "answered", "answered-r");
  thread_with_run("half-answered", "running");
  question_call("half-answered-r", "c1", kAsyncQuestionTool,
                R"({"questions":[{"id":"q6"},{"id":"q7"}]})");
  // q6 is answered and q7 is not. One open question is enough for the thread to keep its flag.
  answer("q6", "half-answered", "half-answered-r");
  // Its question is unanswered too, but a run being cancelled no longer asks for input.
  thread_with_run("cancelling", "cancelling");
  question_call("cancelling-r", "c1", kAsyncQuestionTool, R"({"questions":[{"id":"q8"}]})");
  thread_with_run("queued", "queued");
  thread_with_run("finished", "succeeded");
  thread_with_run("seen", "interrupted");
  // The receipt names the thread's latest run, which makes its end count as read.
  ok(db.execute("INSERT INTO thread_read_receipts VALUES('seen','seen-r')"));
  thread_with_run("archived", "succeeded");
  ok(db.execute("UPDATE threads SET archived=1 WHERE id='archived'"));
  thread_with_run("deleted", "failed");
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='deleted'"));
  testing::insert_thread(db, "no-runs");

  // Whole maps are compared, so the archived, deleted and run-less threads, which are missing
  // here, must not be reported at all.
  const std::map<std::string, std::string> expected = {
      {"asks-async", "10"}, {"asks", "10"},       {"resolved", "00"},   {"other-tool", "00"},
      {"answered", "00"},   {"half-answered", "10"}, {"cancelling", "00"}, {"queued", "00"},
      {"finished", "01"},   {"seen", "00"},
  };
  EXPECT_EQ(states(), expected);
}

TEST_F(ThreadAttentionTest, TheLatestRunIsTheNewestThatNoEditReplaced) {
  // The newest run by rowid was replaced by an edit, so the one before it
  // counts (states() checks that the entry names "t-r"); a receipt of an
  // older run of the thread leaves it unread.
  testing::insert_thread(db, "t");
  testing::insert_run(db, "older", "t", "succeeded", 1);
  testing::insert_run(db, "t-r", "t", "succeeded", 3);
  testing::insert_run(db, "replaced", "t", "running", 5);
  // Marks the running run as replaced, with t-r in its place. If it still counted, the run id
  // check would fail and the thread would not be unread.
  ok(db.execute("INSERT INTO thread_edits VALUES('e1','t','replaced','t-r','{}')"));
  EXPECT_EQ(states(), (std::map<std::string, std::string>{{"t", "01"}}));

  ok(db.execute("INSERT INTO thread_read_receipts VALUES('t','older')"));
  EXPECT_EQ(states(), (std::map<std::string, std::string>{{"t", "01"}}));
  // Moving the receipt from the older run to t-r is the single change that clears the flag.
  ok(db.execute("UPDATE thread_read_receipts SET run_id='t-r' WHERE thread_id='t'"));
  EXPECT_EQ(states(), (std::map<std::string, std::string>{{"t", "00"}}));
}

}  // namespace
}  // namespace kestrova::core
