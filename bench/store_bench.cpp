// The conversation store against bare SQLite on the same file system:
//   stream_answer   a long Chinese answer handed over as growing items through
//                   upsert_conversation_item, against one row UPDATEd with the
//                   same growing text and against INSERTs of the deltas alone;
//                   bytes written (database and WAL) are counted beside the time.
//   load            load_conversation of a large thread, against the SELECTs it
//                   runs, captured from the connection and stepped to the end,
//                   bare, with every column fetched, with every text copied
//                   into a string of its own and with every text copied once
//                   into one buffer.

#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/lib.hpp>

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sqlite_support.hpp"

namespace kestrova::bench {
namespace {

using core::Connection;
using core::Store;
using core::StoreResult;

template <class T>
T store_ok(StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

constexpr std::string_view kProfileJson =
    R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})";

// A Chinese text of `chars` characters: sentences with numbers and a blank
// line now and then, as an answer reads.
std::vector<std::string> answer_chars(std::size_t chars) {
  static const std::string_view kPieces[] = {
      "本", "策", "略", "在", "沪", "深", "三", "百", "成", "分", "股", "上", "的", "年", "化",
      "收", "益", "为", "百", "分", "之", "十", "二", "，", "最", "大", "回", "撤", "出", "现",
      "于", "二", "零", "一", "八", "年", "第", "四", "季", "度", "。", "夏", "普", "比", "率",
      "1", ".", "3", "4", "，", "换", "手", "率", "偏", "高", "，", "交", "易", "成", "本",
      "敏", "感", "。", "\n", "\n", "因", "子", "暴", "露", "集", "中", "在", "动", "量", "上"};
  std::vector<std::string> out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) out.emplace_back(kPieces[i % std::size(kPieces)]);
  return out;
}

// The growing texts of an answer of `chars` characters handed over in
// `steps` equal parts, and the deltas between them.
struct StreamedAnswer {
  std::vector<std::string> texts;   // the full text after each step
  std::vector<std::string> deltas;  // what each step added
};

StreamedAnswer streamed_answer(std::size_t chars, std::size_t steps) {
  const auto pieces = answer_chars(chars);
  StreamedAnswer answer;
  std::string text;
  const std::size_t per_step = chars / steps;
  for (std::size_t step = 0; step < steps; ++step) {
    std::string delta;
    const std::size_t end = step + 1 == steps ? chars : (step + 1) * per_step;
    for (std::size_t i = step * per_step; i < end; ++i) delta += pieces[i];
    text += delta;
    answer.texts.push_back(text);
    answer.deltas.push_back(std::move(delta));
  }
  return answer;
}

void apply_store_pragmas(sqlite3* db) {
  sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
               nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// The streamed answer.

class StreamFixture {
 public:
  StreamFixture()
      : dir_("stream"),
        answer_(streamed_answer(sized<std::size_t>(1000, 20000), sized<std::size_t>(20, 400))),
        store_(store_ok(Store::open(dir_.path() / "store" / "client.sqlite"))) {
    Connection& db = store_.connection();
    store_ok(db.execute("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
                        "VALUES('thread-s','workspace-default','流式',1,1,'manual')"));
    store_ok(db.execute("INSERT INTO engine_bindings VALUES('thread-s','engine-s','0.1','state')"));

    if (sqlite3_open((dir_.path() / "raw.sqlite").c_str(), &raw_) != SQLITE_OK) {
      throw std::runtime_error("cannot open the raw database");
    }
    apply_store_pragmas(raw_);
    // The shape of the store's item table, without the references to runs.
    sqlite_exec(raw_,
             "CREATE TABLE items(id TEXT PRIMARY KEY, run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
             "sequence INTEGER NOT NULL, kind TEXT NOT NULL, phase TEXT, content TEXT NOT NULL, "
             "status TEXT, tool_call_id TEXT, revision INTEGER NOT NULL, UNIQUE(run_id, source_id), "
             "UNIQUE(run_id, sequence))");
  }
  ~StreamFixture() { sqlite3_close(raw_); }

  const StreamedAnswer& answer() const { return answer_; }

  // A new running run with its engine turn; the previous one is finished.
  std::pair<std::string, std::string> next_run() {
    Connection& db = store_.connection();
    ++runs_;
    const std::string run_id = "run-" + std::to_string(runs_);
    const std::string turn_id = "turn-" + std::to_string(runs_);
    store_ok(db.execute("UPDATE runs SET status='succeeded',finished_at=2 WHERE status='running'"));
    store_ok(db.execute("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,"
                        "content_schema) VALUES(?1,'thread-s',?1,'running',?2,'问题',1000,1)",
                        run_id, kProfileJson));
    store_ok(db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
                        "VALUES(?1||'-u','thread-s',?1,?2,'user','问题',0),"
                        "(?1||'-a','thread-s',?1,?2+1,'assistant','',1)",
                        run_id, runs_ * 2 - 1));
    store_ok(db.execute("INSERT INTO run_turns VALUES(?1,'thread-s',?2)", run_id, turn_id));
    return {run_id, turn_id};
  }

  void stream_into_store(const std::string& run_id, const std::string& turn_id) {
    core::StreamedItem item;
    item.source_id = turn_id + "/item-1";
    item.kind = "message";
    item.phase = "final_answer";
    for (std::size_t i = 0; i < answer_.texts.size(); ++i) {
      item.content = answer_.texts[i];
      item.completed = i + 1 == answer_.texts.size();
      if (!store_ok(core::upsert_conversation_item(store_, run_id, turn_id, item))) {
        throw std::runtime_error("an item was not written");
      }
    }
  }

  sqlite3* raw() { return raw_; }
  std::int64_t raw_runs() { return ++raw_runs_; }

 private:
  ScratchDir dir_;
  StreamedAnswer answer_;
  Store store_;
  sqlite3* raw_ = nullptr;
  std::int64_t runs_ = 0;
  std::int64_t raw_runs_ = 0;
};

StreamFixture& stream_fixture() {
  static StreamFixture fixture;
  return fixture;
}

void report_stream(benchmark::State& state, std::uint64_t written, std::uint64_t runs) {
  const auto& answer = stream_fixture().answer();
  state.counters["written_MiB"] = static_cast<double>(written) / runs / 1048576.0;
  state.counters["answer_KiB"] = static_cast<double>(answer.texts.back().size()) / 1024.0;
  state.counters["steps"] = static_cast<double>(answer.texts.size());
}

void stream_project(benchmark::State& state) {
  auto& fixture = stream_fixture();
  std::uint64_t written = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto [run_id, turn_id] = fixture.next_run();
    const std::uint64_t before = thread_write_bytes();
    state.ResumeTiming();
    fixture.stream_into_store(run_id, turn_id);
    state.PauseTiming();
    written += thread_write_bytes() - before;
    ++runs;
    state.ResumeTiming();
  }
  report_stream(state, written, runs);
}

// One statement per step in autocommit (a transaction each, as the store
// commits each item), prepared once: `update` rewrites one row with the
// growing text, otherwise each delta is a row of its own.
void stream_raw(benchmark::State& state, bool update) {
  auto& fixture = stream_fixture();
  const auto& answer = fixture.answer();
  sqlite3* db = fixture.raw();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* rewrite = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
                     "VALUES(?1,?2,?3,?4,'message','final_answer',?5,'streaming',1)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "UPDATE items SET content=?1,revision=revision+1 WHERE run_id=?2 AND source_id=?3", -1,
                     &rewrite, nullptr);
  std::uint64_t written = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run_id = "raw-" + std::to_string(fixture.raw_runs());
    const std::uint64_t before = thread_write_bytes();
    state.ResumeTiming();
    for (std::size_t i = 0; i < answer.texts.size(); ++i) {
      const bool first = i == 0;
      sqlite3_stmt* statement = update && !first ? rewrite : insert;
      const std::string& content = update ? answer.texts[i] : answer.deltas[i];
      const std::string id = run_id + "/" + std::to_string(i);
      const std::string source = update ? "item-1" : "item-" + std::to_string(i);
      if (statement == insert) {
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, run_id.data(), static_cast<int>(run_id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_text(insert, 5, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(rewrite, 1, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(rewrite, 2, run_id.data(), static_cast<int>(run_id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(rewrite, 3, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
      }
      if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(statement);
    }
    state.PauseTiming();
    written += thread_write_bytes() - before;
    ++runs;
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(rewrite);
  report_stream(state, written, runs);
}

// ---------------------------------------------------------------------------
// Loading a conversation.

class LoadFixture {
 public:
  LoadFixture() : dir_("load"), store_(store_ok(Store::open(dir_.path() / "store" / "client.sqlite"))) {
    const int runs = sized(10, 200);
    constexpr int kItemsPerRun = 50;  // 20 tool calls, 10 summaries, 20 messages
    Connection& db = store_.connection();
    auto transaction = store_ok(core::Transaction::begin(db));
    store_ok(db.execute("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
                        "VALUES('thread-l','workspace-default','大会话',1,1,'manual')"));
    const std::string summary = "先读取数据目录，再比较两个因子的回测结果。";
    std::string message;
    for (int i = 0; i < 8; ++i) message += "回测区间内年化收益为 12.5%，最大回撤 18.3%，夏普比率 1.34。";
    const std::string arguments =
        R"json({"command":["python3","-c","import pandas as pd; print(pd.read_parquet('行情.parquet').describe())"],"workdir":"/tmp/研究","timeout_ms":60000})json";
    const std::string result =
        R"({"exit_code":0,"stdout":"count 2430.0 mean 0.00042 std 0.0183 min -0.0921 max 0.0874\n年化收益 12.5%","duration_ms":1834,"truncated":false})";
    for (int r = 0; r < runs; ++r) {
      const std::string run_id = "run-" + std::to_string(r);
      store_ok(db.execute("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,"
                          "finished_at,content_schema) VALUES(?1,'thread-l',?1,'succeeded',?2,"
                          "'比较动量与反转因子',?3,?3,1)",
                          run_id, kProfileJson, 1000 + r));
      std::string joined;
      std::int64_t sequence = 0;
      for (int i = 0; i < kItemsPerRun; ++i) {
        const std::string source = "turn-" + std::to_string(r) + "/item-" + std::to_string(i);
        ++sequence;
        if (i % 5 == 1 || i % 5 == 3) {  // a tool call and its item
          const std::string call_id = "call-" + std::to_string(r) + "-" + std::to_string(i);
          store_ok(db.execute("INSERT INTO tool_calls VALUES(?1,?2,'shell',?3,?4,'null','completed')", run_id,
                              call_id, arguments, result));
          store_ok(db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,"
                              "tool_call_id,revision) VALUES(?1||'/'||?2,?1,?2,?3,'tool','',?4,1)",
                              run_id, "tool/" + call_id, sequence, call_id));
        } else if (i % 5 == 0) {
          store_ok(db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,"
                              "revision) VALUES(?1||'/'||?2,?1,?2,?3,'summary',?4,'completed',3)",
                              run_id, source, sequence, summary));
        } else {
          store_ok(db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,"
                              "status,revision) VALUES(?1||'/'||?2,?1,?2,?3,'message','final_answer',?4,"
                              "'completed',40)",
                              run_id, source, sequence, message));
          if (!joined.empty()) joined += "\n\n";
          joined += message;
        }
      }
      store_ok(db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
                          "VALUES(?1||'-u','thread-l',?1,?2,'user','比较动量与反转因子',0),"
                          "(?1||'-a','thread-l',?1,?2+1,'assistant',?3,0)",
                          run_id, 2 * r + 1, joined));
      if (r % 20 == 0) {  // a goal every 20 runs, the last one still active
        const std::string goal_id = "goal-" + std::to_string(r / 20);
        const bool last = r + 20 >= runs;
        store_ok(db.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                            "VALUES(?1,'thread-l','找到回撤更小的组合',?2,?3,5)",
                            goal_id, last ? "active" : "complete", run_id));
      }
      store_ok(db.execute("INSERT INTO goal_runs(run_id,goal_id,continuation,started_at,accounted) "
                          "VALUES(?1,?2,?3,1,1)",
                          run_id, "goal-" + std::to_string(r / 20), r % 20 != 0 ? 1 : 0));
      if (r % 10 == 5) {  // a follow-up every 10 runs, the last two unfinished
        const std::string id = "followup-" + std::to_string(r);
        const bool unfinished = r + 20 >= runs;
        store_ok(db.execute(
            "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status,run_id) "
            "VALUES(?1,'thread-l',?2,'{}',?3,?4,'queue',?5,?6)",
            id, run_id,
            R"({"client_request_id":")" + id +
                R"(","thread_id":null,"workspace_id":"workspace-default","prompt":"再试一次","retry_of":null,"selection":null,"topic_id":null})",
            kProfileJson, unfinished ? "pending" : "delivered", unfinished ? std::optional<std::string>() : run_id));
      }
    }
    store_ok(transaction.commit());
    capture_statements();
  }

  Store& store() { return store_; }
  const std::vector<std::string>& statements() const { return statements_; }

  core::Conversation load() { return store_ok(core::load_conversation(store_, "thread-l")); }

 private:
  // Every statement one load runs, with its parameters written in.
  void capture_statements() {
    sqlite3* db = store_.connection().handle();
    sqlite3_trace_v2(
        db, SQLITE_TRACE_PROFILE,
        [](unsigned, void* context, void* statement, void*) {
          char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
          if (sql) static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
          sqlite3_free(sql);
          return 0;
        },
        &statements_);
    load();
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
  }

  ScratchDir dir_;
  Store store_;
  std::vector<std::string> statements_;
};

LoadFixture& load_fixture() {
  static LoadFixture fixture;
  return fixture;
}

void load_project(benchmark::State& state) {
  auto& fixture = load_fixture();
  std::size_t items = 0;
  for (auto _ : state) {
    auto conversation = fixture.load();
    items = conversation.items.size();
    benchmark::DoNotOptimize(conversation);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["statements"] = static_cast<double>(fixture.statements().size());
}

// How the baseline takes the columns of a row.
enum class Columns {
  none,     // not at all
  fetched,  // each by its storage class, nothing copied
  owned,    // each text copied into a string of its own, kept to the end
  buffer,   // each text appended to one buffer, kept to the end
};

// The same statements on the same connection, each prepared, stepped to the
// end and finalized: bare, with every column of every row fetched by its
// storage class (an integer as an integer, a text as its bytes), as a reader
// that copies nothing would, or with every text copied into a string of its
// own, kept until the load is over, as any reader that hands out records
// owning their texts must at least do, or with every text appended to one
// buffer that keeps its room from load to load: the least a reader does whose
// records borrow their texts from one copy, since SQLite's own bytes last only
// until the next step.
void load_baseline(benchmark::State& state, Columns columns_read) {
  const bool fetch_columns = columns_read != Columns::none;
  auto& fixture = load_fixture();
  sqlite3* db = fixture.store().connection().handle();
  std::int64_t rows = 0;
  std::vector<std::string> owned;
  std::string buffer;
  for (auto _ : state) {
    rows = 0;
    for (const auto& sql : fixture.statements()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        if (!fetch_columns) continue;
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
          switch (sqlite3_column_type(statement, c)) {
            case SQLITE_INTEGER:
              benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
              break;
            case SQLITE_TEXT:
              if (columns_read == Columns::owned || columns_read == Columns::buffer) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
                const std::string_view text(bytes != nullptr ? bytes : "",
                                            static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
                if (columns_read == Columns::owned) {
                  owned.emplace_back(text);
                } else {
                  buffer.append(text);
                }
              } else {
                benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
                benchmark::DoNotOptimize(sqlite3_column_bytes(statement, c));
              }
              break;
            default:
              break;
          }
        }
      }
      sqlite3_finalize(statement);
    }
    // The texts go when the load's result would; the list keeps its room,
    // so that only the texts are counted.
    benchmark::DoNotOptimize(buffer.data());
    owned.clear();
    buffer.clear();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["statements"] = static_cast<double>(fixture.statements().size());
}

void register_all() {
  add("stream_answer/project", stream_project);
  add("stream_answer/baseline_update", [](benchmark::State& state) { stream_raw(state, true); });
  add("stream_answer/baseline_insert", [](benchmark::State& state) { stream_raw(state, false); });
  add("load_conversation/project", load_project);
  add("load_conversation/baseline_bare", [](benchmark::State& state) { load_baseline(state, Columns::none); });
  add("load_conversation/baseline_columns", [](benchmark::State& state) { load_baseline(state, Columns::fetched); });
  add("load_conversation/baseline_owned", [](benchmark::State& state) { load_baseline(state, Columns::owned); });
  add("load_conversation/baseline_buffer", [](benchmark::State& state) { load_baseline(state, Columns::buffer); });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
