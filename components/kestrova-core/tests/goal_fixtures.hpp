#pragma once

// What the goal tests share: an opened store with one thread, runs added in
// order, goals and goal runs written with plain SQL, and the continuation
// run the submission store would create.

#include <kestrova/core/goals.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core::testing {

struct GoalWorld {
  static constexpr std::string_view kThread = "thread-1";

  GoalWorld() { insert_thread(db, kThread); }

  // A run of `thread` with status `status`, after the runs added before.
  void add_run(std::string_view run_id, std::string_view status,
               std::string_view thread = kThread) {
    insert_run(db, run_id, thread, status, next_sequence);
    next_sequence += 2;
  }

  void set_run(std::string_view run_id, std::string_view status,
               std::optional<std::int64_t> finished_at = std::nullopt) {
    ok(db.execute("UPDATE runs SET status=?2,finished_at=?3 WHERE id=?1", run_id, status,
                  finished_at));
  }

  // A goal row as another writer left it.
  void insert_goal(std::string_view goal_id, std::string_view source_run, std::string_view status,
                   std::int64_t revision = 1, std::string_view thread = kThread) {
    ok(db.execute(
        "INSERT INTO goals(id,thread_id,objective,status,source_run_id,revision,created_at) "
        "VALUES(?1,?2,'目标',?3,?4,?5,1)",
        goal_id, thread, status, source_run, revision));
  }

  void link_run(std::string_view run_id, std::string_view goal_id, std::int64_t started_at,
                bool continuation = false) {
    ok(db.execute(
        "INSERT INTO goal_runs(run_id,goal_id,continuation,started_at) VALUES(?1,?2,?3,?4)",
        run_id, goal_id, continuation, started_at));
  }

  Goal goal(std::string_view goal_id) { return ok(goals::load_goal(db, goal_id)); }
  std::int64_t revision() { return ok(opened.store.metadata_revision()); }
  std::int64_t count(std::string_view sql) { return query_int(db, sql); }

  // What accepting a continuation does to the tables: a queued run, linked to
  // the thread's active goal, and the revision raised. Answers the run's id.
  StoreResult<std::string> accept_continuation(std::string_view run_id) {
    add_run(run_id, "queued");
    auto linked = db.execute(
        "INSERT INTO goal_runs(run_id,goal_id,started_at) SELECT ?1,id,?3 FROM goals "
        "WHERE thread_id=?2 AND status='active'",
        run_id, kThread, std::int64_t{1000});
    if (!linked) return std::unexpected(linked.error());
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
    return std::string(run_id);
  }

  OpenedStore opened;
  Store& store = opened.store;
  Connection& db = opened.store.connection();
  std::int64_t next_sequence = 1;
};

class GoalStoreTest : public ::testing::Test, public GoalWorld {};

}  // namespace kestrova::core::testing
