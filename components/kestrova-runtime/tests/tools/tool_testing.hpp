/*
 * One object plays both runtime and store: with_store takes store_mutex, raises locked_ and hands
 * the object itself to the caller's steps. The store methods take no lock of their own and rely on
 * that, while present locks for itself and so must not be called from inside with_store. Tests
 * fill the public maps, let AsyncRunner wait for the coroutines on a plain test thread, then read
 * the records and counters back. The reply functions at the end build the exact JSON text to
 * compare with.
 */
#pragma once

// What the tool endpoint tests share: an in-memory profile runtime whose
// store keeps runs, goals and question calls by the store's rules, and a
// helper that runs coroutines on a real io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/records/question_input.hpp"
#include "kestrova/runtime/tools/questions_plane.hpp"
#include "kestrova/runtime/tools/tool_runtime.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime::testing {

namespace asio = boost::asio;
using nlohmann::json;

inline const std::string kCapability(64, 'a');
inline constexpr std::string_view kRedacted = "[已隐藏]";

class FakeToolRuntime : public ToolRuntime, public ToolStore {
 public:
  explicit FakeToolRuntime(base::WorkerPool& pool) : pool_(pool) {}

  // ---- what a test sets up and looks at (under `store_mutex` while endpoint work may run)
  std::mutex store_mutex;
  std::map<std::string, core::Run> runs;
  std::map<std::string, std::string> engine_turns;        // run id -> engine turn id
  std::map<std::string, std::vector<core::Goal>> goals;   // thread id -> goals in creation order
  bool followup_waiting = false;
  struct QuestionCall {
    std::string run_id;
    std::string call_key;
    json questions;
  };
  std::vector<QuestionCall> question_calls;
  // Each entry must be non-empty and must not occur inside kRedacted, or redact_secrets would
  // never run out of matches.
  std::vector<std::string> secrets;
  std::vector<std::string> presented;

  std::atomic<int> publishes{0};
  // Counts the publishes that come while with_store is running its steps; publishes counts these
  // too.
  std::atomic<int> published_under_lock{0};
  bool gate_research = false;  // research calls wait for research_gate
  base::Notify research_gate;
  // Raised before the wait at research_gate, so a test can see that a call has arrived while the
  // gate still holds it.
  std::atomic<int> research_entered{0};

  // The engine turn id is derived from the run id: "run-1" gets "turn-run-1", which record_request
  // compares with the id it is given. Adding the same id again replaces both entries.
  void add_run(const std::string& id, core::RunStatus status, const std::string& thread = "thread-1") {
    core::Run run;
    run.id = id;
    run.thread_id = thread;
    run.status = status;
    runs[id] = run;
    engine_turns[id] = "turn-" + id;
  }

  // The reference points into the thread's vector, and a later add_goal for the same thread may
  // reallocate it, so finish with it before adding another.
  core::Goal& add_goal(const std::string& thread, const std::string& id, const std::string& status = "active") {
    core::Goal goal;
    goal.id = id;
    goal.thread_id = thread;
    goal.objective = "objective " + id;
    goal.status = status;
    goal.source_run_id = "run-0";
    goal.revision = 1;
    goal.created_at = 1000;
    return goals[thread].emplace_back(goal);
  }

  // ---- ToolRuntime
  base::WorkerPool& workers() override { return pool_; }

  void with_store(const std::function<void(ToolStore&)>& steps) override {
    std::lock_guard lock(store_mutex);
    locked_ = true;
    steps(*this);
    locked_ = false;
  }

  std::string redact_secrets(std::string_view text) override {
    std::string out(text);
    for (const auto& secret : secrets) {
      // Searches from the front again after each replacement, so no copy of one secret is left
      // when the next is tried. Order matters when secrets overlap: with "ab" listed before "abc",
      // the text "abc" becomes the marker followed by "c".
      for (std::size_t at; (at = out.find(secret)) != std::string::npos;) out.replace(at, secret.size(), kRedacted);
    }
    return out;
  }

  void publish_revision() override {
    if (locked_) ++published_under_lock;
    ++publishes;
  }

  std::expected<AcceptedPresentation, std::string> present(std::string_view,
                                                           const tool_protocol::OpenContentInput& input) override {
    // Refused before the push, so presented holds accepted targets only.
    if (input.target == "missing.md") return std::unexpected(std::string("待展示文件不存在或不是普通文件"));
    std::lock_guard lock(store_mutex);
    presented.push_back(input.target);
    if (input.target.starts_with("kestrova://artifact/")) {
      // The publication is the same fixed one for every artifact address; only the id is new on
      // each call.
      return AcceptedPresentation{base::new_uuid_v4(), PublicationTarget{"study", "s1", "v2", "研究标题"}};
    }
    return AcceptedPresentation{base::new_uuid_v4(), FileTarget{input.target}};
  }

  asio::awaitable<std::expected<json, std::string>> research(std::string run_id, json research) override {
    ++research_entered;
    // The wait comes before the name check, so with gate_research set even a call that will fail
    // is held here first.
    if (gate_research) co_await research_gate.notified();
    const auto name = research_tool_name(research);
    if (!name) co_return std::unexpected(std::string(kUnknownResearchTool));
    if (*name == "fail") co_return std::unexpected(std::string("研究操作失败"));
    co_return json{{"research", research}, {"run", run_id}};
  }

  asio::awaitable<std::expected<json, std::string>> web_search(std::string,
                                                               tool_protocol::WebSearchRequest request) override {
    if (const auto message = request.search.validate()) co_return std::unexpected(std::string(*message));
    co_return json{{"arguments", tool_protocol::to_json(request.search)}, {"call_key", request.call_key}};
  }

  // ---- ToolStore, by the rules of the conversation store
  core::StoreResult<core::Run> load_run(std::string_view run_id) override {
    const auto found = runs.find(std::string(run_id));
    if (found == runs.end()) return std::unexpected(core::StoreError::message("执行记录不存在"));
    return found->second;
  }

  core::StoreResult<std::vector<core::Goal>> thread_goals(std::string_view thread_id) override {
    // A thread without goals gives an empty list, not an error.
    return goals[std::string(thread_id)];
  }

  // Every check comes before the first assignment, so a refused update leaves the goal as it was.
  core::StoreResult<void> agent_update_goal(std::string_view run_id, std::string_view goal_id, std::int64_t revision,
                                            std::string_view status, std::string_view reason) override {
    if (!base::validate_text(reason, base::text_limits::kGoalUpdate)) {
      return std::unexpected(core::StoreError::message(base::kInvalidTextMessage));
    }
    const auto run = load_run(run_id);
    if (!run) return std::unexpected(run.error());
    auto& list = goals[run->thread_id];
    if (list.empty()) return std::unexpected(core::StoreError::message("本轮没有目标"));
    // Only the newest goal can be updated; the id of an older one fails the comparison below.
    auto& goal = list.back();
    // The revision catches a stale read: a goal added at revision 1 moves to 2 on success, so a
    // caller still holding 1 is refused.
    if (goal.id != goal_id || goal.revision != revision || goal.status != "active" ||
        run->status != core::RunStatus::running) {
      return std::unexpected(core::StoreError::message("目标或执行已变化，请重新读取目标"));
    }
    // A waiting follow-up holds back completion alone; "blocked" still goes through.
    if (status == "complete" && followup_waiting) {
      return std::unexpected(
          core::StoreError::message("用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成"));
    }
    if (status != "complete" && status != "blocked") {
      return std::unexpected(core::StoreError::message("Agent 只能完成目标或报告阻塞"));
    }
    goal.status = std::string(status);
    goal.reason = std::string(reason);
    // Set for "blocked" as well as for "complete".
    goal.completed_run_id = std::string(run_id);
    ++goal.revision;
    return {};
  }

  core::StoreResult<std::string> run_engine_turn(std::string_view run_id) override {
    const auto found = engine_turns.find(std::string(run_id));
    if (found == engine_turns.end()) {
      return std::unexpected(core::StoreError::message("无法确认原轮次的模型上下文，未修改原问答"));
    }
    return found->second;
  }

  core::StoreResult<void> record_request(std::string_view run_id, std::string_view engine_turn_id,
                                         std::string_view call_key, const json& questions) override {
    for (const auto& call : question_calls) {
      // A known key is settled before any other check: the same questions succeed again without a
      // second entry, even when the run has used up its 20 calls, and different questions are
      // refused.
      if (call.run_id == run_id && call.call_key == call_key) {
        if (base::json::equal(call.questions, questions)) return {};
        return std::unexpected(core::StoreError::message("同一提问标识不能用于不同问题"));
      }
    }
    const auto input = base::json::from_value<core::QuestionsInput>(questions);
    if (!input) return std::unexpected(core::StoreError::message(input.error().text()));
    if (input->questions.empty() || input->questions.size() > 3) {
      return std::unexpected(core::StoreError::message("每次请提出 1 至 3 个问题"));
    }
    for (const auto& question : input->questions) {
      // Leaving the options out is fine; a list that is present but empty is not.
      if (question.options && (question.options->empty() || question.options->size() > 6)) {
        return std::unexpected(core::StoreError::message("选项数量应为 1 至 6 个，或省略选项"));
      }
    }
    // Counts this run's calls only: the 20th new call finds 19 and passes, the 21st finds 20 and
    // is refused.
    if (std::ranges::count(question_calls, std::string(run_id), &QuestionCall::run_id) >= 20) {
      return std::unexpected(core::StoreError::message("本轮问题数量已达上限，请根据已有信息继续"));
    }
    const auto turn = engine_turns.find(std::string(run_id));
    if (turn == engine_turns.end() || turn->second != engine_turn_id) {
      return std::unexpected(core::StoreError::message("问题不属于正在执行的轮次"));
    }
    // Keeps the JSON as sent, not the parsed input, because a repeat is compared with it.
    question_calls.push_back({std::string(run_id), std::string(call_key), questions});
    return {};
  }

 private:
  base::WorkerPool& pool_;
  bool locked_ = false;  // under store_mutex
};

// Runs coroutines on a strand of an io_context served by four threads for
// the life of the object.
class AsyncRunner {
 public:
  AsyncRunner() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncRunner() {
    // stop() makes run() return even if a coroutine is still suspended, so the joins cannot wait
    // on unfinished work. They must come before the members go, since destroying a joinable
    // std::thread ends the process.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Blocks the calling thread until op is done; get() rethrows an exception that leaves the
  // coroutine.
  template <class T>
  T run(asio::awaitable<T> op) {
    // Each call has a new strand: handlers on it never overlap, but ops from separate calls may
    // run at the same time.
    asio::strand<asio::any_io_executor> strand(io_.get_executor());
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(strand, std::move(op), asio::use_future).get();
    } else {
      // use_future needs a default-constructible result.
      return std::move(*asio::co_spawn(strand, held(std::move(op)), asio::use_future).get());
    }
  }

  asio::io_context& io() { return io_; }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> held(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  asio::io_context io_;
  // Declared before threads_ so that it exists when they start; it keeps run() from returning
  // while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The replies the planes send, as the dispatch and the store-backed plane
// tests expect them.
inline std::string error_reply(std::string_view text) {
  return base::json::to_string(tool_protocol::tool_error(text));
}

// The object must already be JSON text, since it goes in twice: quoted as the text block and
// unchanged as structuredContent. For {"a":1} the text is "{\"a\":1}".
inline std::string goal_reply(const std::string& object) {
  std::string quoted;
  base::json::append_quoted(quoted, object);
  return R"({"content":[{"text":)" + quoted + R"(,"type":"text"}],"isError":false,"structuredContent":)" + object +
         "}";
}

inline std::string shown() {
  return R"({"content":[{"text":")" + std::string(questions_plane::kDisplayed) + R"(","type":"text"}],"isError":false})";
}

// The failure follows the notice inside the same JSON string and is not escaped, so pass text
// without quotes, backslashes or control characters.
inline std::string not_shown(std::string_view failure) {
  return R"({"content":[{"text":")" + std::string(questions_plane::kNotDisplayed) + std::string(failure) +
         R"(","type":"text"}],"isError":true})";
}

}  // namespace kestrova::runtime::testing
