// The retention pass and the pruning of one session over a real project:
// the active-run check, the 30-day age at its edge, a session whose run has
// ended, a clock behind, the run left out of its own check, and the record
// of the pass with its errors.

#include <gtest/gtest.h>

#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/studio/studio_retention.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "kestrova/runtime/turn/runtime_functions.hpp"
#include "studio_project_testing.hpp"

namespace kestrova::runtime {
namespace {

using studio_testing::json;
using profiles_testing::read_file;
namespace fs = std::filesystem;
// Taken from the cleanup code, so the checks at kAge - 1 and kAge move with the limit if it
// changes.
constexpr std::uint64_t kAge = core::project_cleanup::kIdleExpiryMs;

// Adds the paths a pass writes or removes to the shared project fixture, plus a helper that brings
// a thread to the state where only its age keeps it.
class StudioRetention : public studio_testing::StudioProject {
 protected:
  fs::path record() const { return research() / "state" / "retention.json"; }
  // Session files carry the full thread id, unlike the work area folders, which use a short name
  // and are reached through area_of().
  fs::path session_file(std::string_view thread) const {
    return research() / "state" / "sessions" / (std::string(thread) + ".json");
  }

  // A thread whose area was prepared for a run that has since ended, with an
  // edit kept in its work tree; its session ended at `ended_ms` (later than
  // the preparation).
  core::Run worked_thread(std::uint64_t ended_ms) {
    const core::Run run = queue_run();
    // Has to come before set_status: a preparation is refused once its run has ended.
    auto prepared = studio_work::load_work_for_run(*runtime, run.id);
    if (!prepared) throw std::runtime_error(prepared.error());
    studio_testing::put_file(area_of(run.thread_id) / "source" / "strategy.py", "print('kept')\n");
    set_status(run, "succeeded");
    // Clears the session's active run and stamps `ended_ms` as its last activity, the time from
    // which the tests count the age.
    auto ended = core::project_session::finish_run(research(), run.thread_id, run.id, ended_ms);
    if (!ended) throw std::runtime_error(ended.error());
    return run;
  }

  // One minute ahead of the real clock, because the preparation stamps the session with real time
  // and the chosen end has to lie after it.
  std::uint64_t later() const { return studio_work::now_ms() + 60'000; }
};

TEST_F(StudioRetention, ASessionIsSweptAtExactlyTheRetentionAgeIntoAWorkReview) {
  const std::uint64_t ended = later();
  const core::Run run = worked_thread(ended);

  // One millisecond short of the limit: the session and its tree stay, yet the pass still writes
  // its record.
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, ended + kAge - 1));
  EXPECT_TRUE(fs::exists(session_file(run.thread_id)));
  EXPECT_TRUE(fs::exists(area_of(run.thread_id) / "source" / "strategy.py"));
  EXPECT_EQ(json::parse(read_file(record())), json({{"checked_ms", ended + kAge - 1}, {"error", nullptr}}));

  // The limit is inclusive: an age of exactly kAge is enough.
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, ended + kAge));
  EXPECT_FALSE(fs::exists(session_file(run.thread_id)));
  EXPECT_FALSE(fs::exists(area_of(run.thread_id) / "source"));
  auto pending = core::project_review::load_pending(research());
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().kind, "work");
  EXPECT_EQ(pending->front().thread, run.thread_id);
  // Compared as text, not as parsed JSON, to fix the layout as well: field order, two-space indent
  // and no newline at the end.
  EXPECT_EQ(read_file(record()), "{\n  \"checked_ms\": " + std::to_string(ended + kAge) + ",\n  \"error\": null\n}");
}

TEST_F(StudioRetention, ARunThatEndedLongAgoStartsTheAgeFromThePassThatSeesIt) {
  const core::Run run = queue_run();
  ASSERT_TRUE(studio_work::load_work_for_run(*runtime, run.id));
  set_status(run, "failed");  // ended without its turn's end clearing the mark
  const std::uint64_t prepared = session_of(run.thread_id)->last_activity_ms;

  // 40 days is past the 30-day age, so only the restart of the age keeps this session. The product
  // is 3,456,000,000, too large for a 32-bit int, hence the ull on the first factor.
  const std::uint64_t first = prepared + 40ull * 24 * 3600 * 1000;
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, first));
  auto session = session_of(run.thread_id);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->active_run);
  EXPECT_EQ(session->last_activity_ms, first);
  EXPECT_TRUE(fs::exists(area_of(run.thread_id) / "source"));

  // A clock behind the session counts as no time at all.
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, 1000));
  // The last activity is `first`, so a plain unsigned 1000 - first would wrap to a huge age and
  // sweep the session here.
  EXPECT_TRUE(session_of(run.thread_id));

  ASSERT_TRUE(studio_retention::apply_retention(*runtime, first + kAge));
  EXPECT_FALSE(fs::exists(session_file(run.thread_id)));
}

TEST_F(StudioRetention, AnyActiveRunStopsThePassAndNoManagedGitWritesNothing) {
  const std::uint64_t ended = later();
  const core::Run run = worked_thread(ended);
  // Not something a pass would write, so even a rewritten record would show up in the byte
  // comparison below.
  studio_testing::put_file(record(), "old");
  const core::Run busy = queue_run();  // another thread's queued run
  const auto state = tree_bytes(research() / "state");
  // The worked thread is due by now, but a queued run in a different thread holds back the whole
  // pass, which still reports success.
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, ended + kAge));
  EXPECT_EQ(tree_bytes(research() / "state"), state);

  // With the busy run over, the missing git path is the only thing left that can stop the pass.
  set_status(busy, "cancelled");
  fs::remove(record());
  open([](ProfileConfig& config) { config.private_git_path.reset(); });
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, ended + kAge));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(session_file(run.thread_id)));
}

TEST_F(StudioRetention, TheRunAboutToStartIsLeftOutOfItsOwnCheckButNoOtherRunIs) {
  const std::uint64_t ended = later();
  const core::Run old = worked_thread(ended);
  const core::Run starting = queue_run(old.thread_id);  // the thread's one active run
  const std::uint64_t due = ended + kAge;

  // prune_session is called with the work lock already held, while the apply_retention calls in
  // the other tests are made without it.
  auto guard = studio_work::lock_work(*runtime);
  ASSERT_TRUE(guard);
  // No id, the id of the ended run and an unknown id: none of them names `starting`, so it still
  // counts as active and the due session stays. Each call succeeds all the same.
  for (const std::optional<std::string>& left_out : {std::optional<std::string>(), std::optional(old.id),
                                                    std::optional(base::new_uuid_v4())}) {
    ASSERT_TRUE(studio_retention::prune_session(*runtime, old.thread_id, due, left_out));
    EXPECT_TRUE(fs::exists(session_file(old.thread_id))) << left_out.value_or("none");
  }
  // Leaving out `starting` leaves no active run in the way, so the same due time now removes the
  // session.
  ASSERT_TRUE(studio_retention::prune_session(*runtime, old.thread_id, due, starting.id));
  EXPECT_FALSE(fs::exists(session_file(old.thread_id)));
  EXPECT_FALSE(fs::exists(area_of(old.thread_id) / "source"));
}

TEST_F(StudioRetention, FailingSessionsAreRecordedLineByLineWithTheCredentialRemoved) {
  // The real redaction: the start-up key is a stored credential.
  constexpr std::string_view kKey = "sk-retention-0123456789abcdefghij";
  open([&](ProfileConfig& config) { config.startup_model->api_key = std::string(kKey); },
       [&](RuntimeFunctions& table) { table.redact_secrets = runtime_functions(loop.executor()).redact_secrets; });
  std::vector<std::string> threads = {base::new_uuid_v4(), base::new_uuid_v4()};
  // The ids are random; sorting them gives the order in which the pass is expected to report its
  // failures.
  std::ranges::sort(threads);
  fs::create_directories(session_file(threads[0]).parent_path());
  studio_testing::put_file(session_file(threads[0]), "{");
  // Well-formed JSON this time, with the key as a field name, so that the load error quotes it.
  studio_testing::put_file(session_file(threads[1]), "{\"" + std::string(kKey) + "\": 1}");
  std::vector<std::string> texts;
  for (const std::string& thread : threads) {
    // The expected texts come from the loader itself, so the test doesn't depend on their wording.
    auto loaded = core::project_session::load_session(research(), thread);
    ASSERT_FALSE(loaded) << thread;
    texts.push_back(loaded.error());
  }
  // Without this the later check that the key is absent from the record would prove nothing.
  ASSERT_NE(texts[1].find(kKey), std::string::npos) << texts[1];

  auto pass = studio_retention::apply_retention(*runtime, 5000);
  // The first unreadable session doesn't end the pass: the error holds one entry for each thread.
  ASSERT_FALSE(pass);
  const std::string joined = threads[0] + ": " + texts[0] + "\n" + threads[1] + ": " + texts[1];
  EXPECT_EQ(pass.error(), joined) << "the caller receives the text as it arose";
  // A failed pass still writes its record, with the time it was given.
  const json written = json::parse(read_file(record()));
  EXPECT_EQ(written["checked_ms"], 5000);
  const std::string stored = written["error"].get<std::string>();
  EXPECT_EQ(stored.find(kKey), std::string::npos) << stored;
  // Two entries joined by a single newline: the redaction keeps the line structure and the leading
  // thread id.
  EXPECT_EQ(std::ranges::count(stored, '\n'), 1);
  EXPECT_FALSE(stored.ends_with("\n"));
  EXPECT_TRUE(stored.starts_with(threads[0] + ": "));
}

}  // namespace
}  // namespace kestrova::runtime
