// A recorded turn streamed through the engine event intake into a real
// conversation store, against bare SQLite inserts of the same final texts:
//   turn_intake   2 000 message deltas and 500 command-output deltas (four
//                 message deltas to one output delta, as a command prints
//                 while the agent writes), between the items' starts and
//                 completions and the end of the turn, applied as the turn
//                 loop applies them: deltas at once, a flush before every
//                 other event and one every 10 deltas (the loop's 50 ms tick
//                 at 200 deltas a second). `baseline_insert`: one INSERT of
//                 the final message and one of the final command record, in
//                 tables of the store's shape, on the same file system.
//                 `written_MiB` is what the benchmark thread passed to
//                 write() during the turn (database, WAL and statement
//                 journals): the write amplification of streaming.

#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/submissions.hpp>
#include <kestrova/runtime/conversation/submission.hpp>
#include <kestrova/runtime/profiles/profile_runtime.hpp>
#include <kestrova/runtime/turn/events.hpp>
#include <kestrova/runtime/turn/native_events.hpp>
#include <kestrova/runtime/turn/turn_state.hpp>

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sqlite_support.hpp"

namespace kestrova::bench {
namespace {

using nlohmann::json;

// One event as a template: the thread and turn ids are put into a copy when it is played, so the
// same recording serves every iteration.
struct Recorded {
  std::string method;
  json params;
};

// The notifications of one turn, with "$THREAD" and "$TURN" filled in by
// the fixture. Message deltas are Chinese, about 30 bytes each; output
// deltas are lines of about 100 bytes.
std::vector<Recorded> recorded_turn(std::size_t message_deltas, std::size_t output_deltas) {
  std::vector<Recorded> turn;
  auto item = [](json body) { return json{{"item", std::move(body)}}; };
  turn.push_back({"item/started", item({{"id", "m1"}, {"type", "agentMessage"}, {"phase", "final_answer"}})});
  turn.push_back({"item/started", item({{"id", "c1"}, {"type", "commandExecution"}, {"command", "python3 回测.py"},
                                        {"cwd", "/研究/策略"}, {"status", "inProgress"}})});
  std::string text;
  std::size_t outputs = 0;
  for (std::size_t i = 0; i < message_deltas; ++i) {
    const std::string delta = "第" + std::to_string(i) + "段：年化收益与回撤。";
    // The running text becomes the body of the completed message, so the deltas and the final item
    // agree byte for byte.
    text += delta;
    turn.push_back({"item/agentMessage/delta", {{"itemId", "m1"}, {"delta", delta}}});
    // An output delta follows every fourth message delta, at i = 3, 7, 11 and so on. With 2000
    // message deltas the 500th and last one comes at i = 1999, so both sizes in use produce
    // exactly the number asked for.
    if (i % 4 == 3 && outputs < output_deltas) {
      // The day runs from 1 to 28 and starts over: output 27 gives 28 and output 28 gives 1 again.
      const std::string line = "2024-01-" + std::to_string(outputs % 28 + 1) +
                               " 净值 1.0342 回撤 -0.0213 持仓 沪深300成分股 42 只 换手 0.18 信号 买入\n";
      turn.push_back({"item/commandExecution/outputDelta", {{"itemId", "c1"}, {"delta", line}}});
      ++outputs;
    }
  }
  // The completed command carries no output text; that exists only in the deltas, which is why the
  // fixture joins them for the baseline.
  turn.push_back({"item/completed", item({{"id", "c1"}, {"type", "commandExecution"}, {"command", "python3 回测.py"},
                                          {"cwd", "/研究/策略"}, {"status", "completed"}, {"exitCode", 0},
                                          {"durationMs", 5230}})});
  // This must stay the last event but one, because the fixture finds the final text by that
  // position.
  turn.push_back({"item/completed", item({{"id", "m1"}, {"type", "agentMessage"}, {"phase", "final_answer"},
                                          {"text", text}})});
  turn.push_back({"turn/completed", {{"turn", {{"id", "$TURN"}, {"status", "completed"}}}}});
  return turn;
}

class IntakeFixture {
 public:
  // Builds the two sides in one scratch directory: the profile runtime with its own store, and a
  // bare SQLite database. The texts the baseline inserts are then taken from the recorded turn, so
  // both sides end with the same content.
  IntakeFixture()
      : dir_("turn-intake"), turn_(recorded_turn(sized<std::size_t>(40, 2000), sized<std::size_t>(10, 500))) {
    runtime::ProfileConfig config;
    config.scope_key = "bench";
    config.profile_dir = dir_.path() / "profile";
    config.cache_dir = dir_.path() / "profile" / "cache";
    config.log_dir = dir_.path() / "profile" / "logs";
    config.temp_dir = dir_.path() / "profile" / "temp";
    config.startup_model = runtime::StartupModelSettings{"model-1", "http://127.0.0.1:9/v1", "high"};
    config.engine_program = dir_.path() / "codex";
    runtime::RuntimeFunctions functions;
    // These functions report no busy reason, purge nothing and give a null task for a queued turn;
    // the benchmark plays the events itself.
    functions.busy_reason = [](runtime::ProfileRuntime&) { return std::optional<std::string>(); };
    functions.purge_orphan_credentials = [](runtime::ProfileRuntime&) {};
    functions.run_queued_turn = [](std::shared_ptr<runtime::ProfileRuntime>, core::Run) {
      return runtime::RuntimeTask(nullptr);
    };
    auto opened = runtime::ProfileRuntime::open(
        std::move(config), runtime::ProviderCatalog{std::vector<json>{}, std::nullopt, false}, std::move(functions));
    if (!opened) throw std::runtime_error("open: " + opened.error());
    runtime_ = std::move(*opened);

    if (sqlite3_open((dir_.path() / "raw.sqlite").c_str(), &raw_) != SQLITE_OK) {
      throw std::runtime_error("cannot open the raw database");
    }
    // With WAL and synchronous=FULL the log is synced at each commit, so every autocommit INSERT
    // of the baseline pays for one sync.
    sqlite_exec(raw_, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // The text primary keys and the UNIQUE pair each bring an automatic index, so a baseline
    // insert updates indexes as well as the table.
    sqlite_exec(raw_,
                "CREATE TABLE items(id TEXT PRIMARY KEY, run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
                "sequence INTEGER NOT NULL, kind TEXT NOT NULL, phase TEXT, content TEXT NOT NULL, status TEXT, "
                "tool_call_id TEXT, revision INTEGER NOT NULL, UNIQUE(run_id, source_id));"
                "CREATE TABLE calls(run_id TEXT NOT NULL, call_id TEXT NOT NULL, name TEXT NOT NULL, "
                "arguments TEXT NOT NULL, result TEXT NOT NULL, error TEXT NOT NULL, status TEXT NOT NULL, "
                "PRIMARY KEY(run_id, call_id));");
    final_text_ = turn_[turn_.size() - 2].params["item"]["text"].get<std::string>();
    // Joins the output deltas in order into the text the command record holds in the baseline.
    for (const auto& event : turn_) {
      if (event.method == "item/commandExecution/outputDelta") final_output_ += event.params["delta"].get<std::string>();
    }
  }
  ~IntakeFixture() { sqlite3_close(raw_); }

  // A new running run of a new thread in its own engine turn, and its state.
  runtime::execute::TurnState next_turn() {
    core::ComposerRequest request;
    // The counter makes each request id new within the fixture ("bench-1", "bench-2"), so a
    // submission is not mistaken for a repeat of an earlier one.
    request.client_request_id = "bench-" + std::to_string(++runs_);
    request.workspace_id = "workspace-default";
    request.prompt = "比较两个因子";
    const core::ModelProfile profile = *runtime::submission::startup_profile(*runtime_);
    return runtime_->with_store([&](core::Store& store) {
      auto created = core::accept_submission(store, request, profile);
      if (!created) throw std::runtime_error(created.error().display());
      const core::Run& run = created->run;
      // Both engine ids are derived from the store's own ids, so they differ wherever those do.
      const std::string engine_thread = "engine-" + run.thread_id;
      const std::string turn_id = "turn-" + run.id;
      // The thread is bound first and the turn recorded second; if the binding fails, the second
      // step is not tried, and either failure throws.
      if (!core::bind_engine_thread(store, {run.thread_id, engine_thread, "0.164.0", run.thread_id}) ||
          !core::record_run_turn(store, run.id, turn_id)) {
        throw std::runtime_error("the run did not start");
      }
      // The state carries the same engine thread and turn ids that were just stored, and the
      // played events take theirs from it.
      return runtime::execute::TurnState(run.id, engine_thread, turn_id);
    });
  }

  std::shared_ptr<runtime::ProfileRuntime>& runtime() { return runtime_; }
  const std::vector<Recorded>& turn() const { return turn_; }
  const std::string& final_text() const { return final_text_; }
  const std::string& final_output() const { return final_output_; }
  sqlite3* raw() { return raw_; }
  // The count lives in the fixture and not in the benchmark function, which the library may call
  // several times with different iteration counts. Starting again at 1 would collide with rows
  // already in the table.
  std::int64_t next_raw() { return ++raw_runs_; }

 private:
  // Declared first and so destroyed last, after the runtime and the raw connection that have files
  // open in it.
  ScratchDir dir_;
  std::vector<Recorded> turn_;
  std::shared_ptr<runtime::ProfileRuntime> runtime_;
  sqlite3* raw_ = nullptr;
  std::string final_text_;
  std::string final_output_;
  std::int64_t raw_runs_ = 0;
  std::int64_t runs_ = 0;
};

IntakeFixture& intake_fixture() {
  static IntakeFixture fixture;
  return fixture;
}

// Turns a failed step into an exception, so a broken turn cannot pass as a fast one.
void intake_ok(const runtime::TextResult<>& result) {
  if (!result) throw std::runtime_error(result.error());
}

// The turn through intake, as the turn loop drives it.
void stream_turn(runtime::ProfileRuntime& runtime, runtime::execute::TurnState& state,
                 const std::vector<Recorded>& turn) {
  std::size_t deltas = 0;
  for (const auto& event : turn) {
    // The event is copied because the recording is shared by all iterations while the ids belong
    // to this run.
    json params = event.params;
    params["threadId"] = state.thread_id;
    params["turnId"] = state.turn_id;
    // This event names its turn a second time, inside the nested object, where the recording holds
    // a placeholder.
    if (event.method == "turn/completed") params["turn"]["id"] = state.turn_id;
    // Buffered deltas are flushed before an event that is not a delta, so an item's completion is
    // not applied ahead of text that came before it.
    if (!runtime::events::is_delta_method(event.method)) {
      intake_ok(runtime::native_events::flush_pending(state, runtime));
    }
    auto outcome = runtime::events::apply_event(state, runtime, event.method, params);
    if (!outcome) throw std::runtime_error(outcome.error());
    // Message and output deltas share one count: 2500 deltas give 250 of these flushes, and the
    // small size with 50 gives 5.
    if (runtime::events::is_delta_method(event.method) && ++deltas % 10 == 0) {
      intake_ok(runtime::native_events::flush_pending(state, runtime));
    }
  }
  intake_ok(runtime::native_events::flush_pending(state, runtime));
}

// The bytes written are averaged over the runs, so `runs` must not be zero. The size of the final
// texts stands beside them in KiB, and the ratio of the two, once in the same unit, is the write
// amplification.
void report_intake(benchmark::State& state, std::uint64_t written, std::uint64_t runs) {
  auto& fixture = intake_fixture();
  state.counters["written_MiB"] = static_cast<double>(written) / static_cast<double>(runs) / 1048576.0;
  state.counters["final_KiB"] =
      static_cast<double>(fixture.final_text().size() + fixture.final_output().size()) / 1024.0;
  state.counters["events"] = static_cast<double>(fixture.turn().size());
}

void intake_project(benchmark::State& state) {
  auto& fixture = intake_fixture();
  std::uint64_t written = 0, runs = 0;
  for (auto _ : state) {
    // Creating the run is left out of both measures: the clock is stopped, and the byte count is
    // read only after the run exists.
    state.PauseTiming();
    auto turn = fixture.next_turn();
    const std::uint64_t before = thread_write_bytes();
    state.ResumeTiming();
    stream_turn(*fixture.runtime(), turn, fixture.turn());
    // The clock stops before the byte counter is read, so reading it costs the result nothing.
    state.PauseTiming();
    written += thread_write_bytes() - before;
    ++runs;
    state.ResumeTiming();
  }
  report_intake(state, written, runs);
}

// The final message and the final command record, one autocommit INSERT each.
void intake_baseline(benchmark::State& state) {
  auto& fixture = intake_fixture();
  sqlite3* db = fixture.raw();
  // Each statement is prepared once and reused, so parsing the SQL is not part of the timed work.
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* call = nullptr;
  // The run id fills both id and run_id. With the source id constant, a new run id is all that
  // each iteration needs to satisfy both unique keys.
  sqlite3_prepare_v2(db,
                     "INSERT INTO items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
                     "VALUES(?1,?1,'turn/message/m1',1,'message','final_answer',?2,'completed',1)",
                     -1, &item, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO calls VALUES(?1,'c1','commandExecution',?2,?3,'null','completed')", -1, &call,
                     nullptr);
  // Both JSON texts are built once before the loop, so the baseline times the inserts and not the
  // serialising.
  const std::string arguments = json{{"command", "python3 回测.py"}, {"cwd", "/研究/策略"}}.dump();
  const std::string result =
      json{{"duration_ms", 5230}, {"exit_code", 0}, {"output", fixture.final_output()}, {"truncated", false}}.dump();
  std::uint64_t written = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run_id = "raw-" + std::to_string(fixture.next_raw());
    const std::uint64_t before = thread_write_bytes();
    state.ResumeTiming();
    // SQLITE_TRANSIENT makes SQLite take its own copy of each text, and that copying falls within
    // the timed part.
    sqlite3_bind_text(item, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(item, 2, fixture.final_text().data(), static_cast<int>(fixture.final_text().size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(call, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(call, 2, arguments.data(), static_cast<int>(arguments.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(call, 3, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
    // No transaction is open, so each step commits on its own. The reset makes the statement ready
    // for new bindings in the next iteration; without it, binding again would be refused.
    for (sqlite3_stmt* statement : {item, call}) {
      if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(statement);
    }
    state.PauseTiming();
    written += thread_write_bytes() - before;
    ++runs;
    state.ResumeTiming();
  }
  // The statements must be finalized before the fixture closes the connection, since sqlite3_close
  // refuses while any remain.
  sqlite3_finalize(item);
  sqlite3_finalize(call);
  report_intake(state, written, runs);
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) {
  using namespace kestrova::bench;
  // Both benchmarks share the one fixture, which is built when the first of them runs and not at
  // registration.
  return run_main(argc, argv, [] {
    add("turn_intake/project", intake_project);
    add("turn_intake/baseline_insert", intake_baseline);
  });
}
