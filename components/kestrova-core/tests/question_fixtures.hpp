#pragma once

// What the question and notification tests share: an opened store with a
// thread whose run "run-1" is running in engine turn "turn-1", question
// requests recorded through the question store, and the follow-up store's
// enqueue reduced to the row it writes.

#include <kestrova/base/json.hpp>
#include <kestrova/core/questions.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::testing {

// Stores `request` as a 'pending' follow-up created at 1234, as the
// follow-up store does once its checks pass.
inline StoreResult<Followup> enqueue_plain(Store& store, const FollowupRequest& request,
                                           const ModelProfile& profile) {
  Connection& db = store.connection();
  auto inserted = db.execute(
      "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status,"
      "created_at) VALUES(?1,?2,?3,?4,?5,?6,'steer','pending',1234)",
      request.request.client_request_id, request.request.thread_id.value_or(""), request.run_id,
      base::json::to_string(request), base::json::to_string(request.request),
      base::json::to_string(profile));
  if (!inserted) return std::unexpected(inserted.error());
  if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
  Followup followup;
  followup.id = request.request.client_request_id;
  followup.status = "pending";
  return followup;
}

class QuestionStoreTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kThread = "thread-1";
  static constexpr std::string_view kRun = "run-1";
  static constexpr std::string_view kTurn = "turn-1";

  QuestionStoreTest() {
    insert_thread(db, kThread);
    insert_run(db, kRun, kThread, "running");
    insert_turn(db, kThread, kRun, kTurn);
  }

  // {"questions":[{"title":...}, ...]} with the titles given.
  static nlohmann::json titled(const std::vector<std::string>& titles) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& title : titles) list.push_back({{"title", title}});
    return {{"questions", list}};
  }

  StoreResult<void> ask(std::string_view call_id, const nlohmann::json& arguments,
                        const std::optional<std::vector<std::string>>& engine_ids = std::nullopt) {
    return questions::record_request(store, kRun, kTurn, call_id, arguments, engine_ids);
  }

  // The stored question record of the call.
  nlohmann::json record(std::string_view call_id) {
    return nlohmann::json::parse(query_text(
        db, "SELECT result FROM tool_calls WHERE call_id='" + std::string(call_id) + "'"));
  }

  std::string question_id(std::string_view call_id, std::size_t index = 0) {
    return record(call_id)["questions"][index]["id"].get<std::string>();
  }

  StoreResult<questions::AnswerOutcome> answer(std::string_view question, std::string_view text) {
    return questions::answer(store, kRun, question, text, enqueue_plain);
  }

  void end_run(std::string_view status = "succeeded") {
    ok(db.execute("UPDATE runs SET status=?2,finished_at=2000 WHERE id=?1", kRun, status));
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }
  std::int64_t count(std::string_view sql) { return query_int(db, sql); }

  OpenedStore opened;
  Store& store = opened.store;
  Connection& db = opened.store.connection();
};

}  // namespace kestrova::core::testing
