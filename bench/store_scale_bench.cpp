// The conversation store as its history grows: three stores filled through
// the store's own functions (threads created by accepted submissions, runs
// with their engine turns, streamed items, tool calls and ends), of
//   1 000 threads with     10 000 items,
//   3 000 threads with    100 000 items,
//  10 000 threads with  1 000 000 items,
// each holding the same thread of 200 runs (5 000 items) and 20 threads whose
// answers name a phrase nobody else uses (one run of 50 items each, at every
// size). On each store, the operations of a
// turn and the screens a user opens often:
//   add_run     a run of 50 items added to a thread (accepted, linked to its
//               engine turn, its items streamed and its tool calls recorded);
//               the thread is one of the benchmark's own, purged afterwards
//   end_run     the end of that run as a turn ends it (the run finished, its
//               goal booked, its follow-ups settled and looked up again)
//   load_thread load_conversation of the 200-run thread
//   sidebar     the sidebar's snapshot (load_catalog)
//   thread_goals the goal list of the 200-run thread, among one goal per
//               thread (added to the kept store once)
//   search      the conversation search for the phrase (20 threads match),
//               and for words of it: search_1char "龙", search_2char "龙虎",
//               search_4char "席位因子", search_latin "donchian" (the same 20
//               threads; their answers write it "Donchian")
//   open_store  Store::open of the file, as the desktop opens it at start
//   open_store_cold  the same with the file's pages dropped from the page
//               cache first (counter cold: the share of its pages that were
//               out of the cache when the open began)
// scripts/bench prints, per operation, the median at each size and the ratio
// of the largest store to the smallest.
//
// The stores are built once and kept beside the program (store_scale_data/),
// a new build only when the fill below changes (kFillVersion); each run works
// on them in place. In smoke mode three tiny stores are built in the scratch
// folder.

#include <kestrova/base/ids.hpp>
#include <kestrova/core/archive_purge.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/conversation_search.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goal_runs.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/migrations.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/submissions.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace kestrova::bench {
namespace {

using core::Store;
using core::StoreResult;

// Raised whenever the fill below writes other rows: a kept store of another
// version is built again.
constexpr int kFillVersion = 3;

constexpr int kItemsPerRun = 50;
constexpr int kLongThreadRuns = 200;
constexpr int kLongThreadItemsPerRun = 25;
constexpr int kPhraseThreads = 20;
constexpr std::string_view kPhrase = "龙虎榜席位因子";
// A Latin word the phrase threads name after the phrase, written capitalised.
constexpr std::string_view kLatinWord = "Donchian";

template <class T>
T store_ok(StoreResult<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Size {
  std::string name;
  int threads;
  std::int64_t items;
};

std::vector<Size> sizes() {
  if (smoke_mode()) return {{"small", 6, 260}, {"medium", 8, 400}, {"large", 10, 600}};
  return {{"small", 1000, 10000}, {"medium", 3000, 100000}, {"large", 10000, 1000000}};
}

const core::ModelProfile kProfile{"m1", "p1", "http://127.0.0.1:9", "medium", "v1"};

// What one run's items hold, as the load benchmark's thread: per five items
// a summary, two messages and two tool calls.
struct Texts {
  std::string summary = "先读取数据目录，再比较两个因子的回测结果。";
  std::string message;
  nlohmann::json arguments = nlohmann::json::parse(
      R"json({"command":["python3","-c","import pandas as pd; print(pd.read_parquet('行情.parquet').describe())"],"workdir":"/tmp/研究","timeout_ms":60000})json");
  nlohmann::json result = nlohmann::json::parse(
      R"({"exit_code":0,"stdout":"count 2430.0 mean 0.00042 std 0.0183 min -0.0921 max 0.0874\n年化收益 12.5%","duration_ms":1834,"truncated":false})");

  Texts() {
    for (int i = 0; i < 8; ++i) message += "回测区间内年化收益为 12.5%，最大回撤 18.3%，夏普比率 1.34。";
  }
};

const Texts& texts() {
  static const Texts instance;
  return instance;
}

// Writes runs through the store's functions, as turns leave them.
class Writer {
 public:
  // Engine turns are numbered on from the highest the store holds: a turn id
  // is unique within its thread's engine binding.
  explicit Writer(Store& store) : store_(store) {
    turns_ = store_ok(store.connection().query_row(
                          "SELECT COALESCE(MAX(CAST(substr(engine_turn_id,6) AS INTEGER)),0) FROM run_turns "
                          "WHERE engine_turn_id LIKE 'turn-%'",
                          [](const core::Row& row) { return row.integer(0); }),
                      "turns");
  }

  // A new thread with its first run; answers the thread.
  std::string new_thread(int items, bool phrase) {
    core::ComposerRequest request = base_request("比较动量与反转因子在沪深300上的表现");
    const core::Run run = store_ok(core::accept_submission(store_, request, kProfile), "accept").run;
    bind(run.thread_id);
    fill(run, items, phrase);
    return run.thread_id;
  }

  // A run added to `thread_id` and left running: answers it.
  core::Run start_run(const std::string& thread_id, int items) {
    core::ComposerRequest request = base_request("换一个调仓周期再试");
    request.thread_id = thread_id;
    core::Run run = store_ok(core::accept_submission(store_, request, kProfile), "accept").run;
    stream(run, items, false);
    return run;
  }

  // The end of a run as the turn loop ends it.
  void end_run(const core::Run& run) {
    store_ok(core::finish_run(store_, run.id, core::RunStatus::succeeded, std::nullopt), "finish");
    store_ok(core::goal_execution::account_run(store_, run.id), "account");
    store_ok(core::settle_followups_after_run(store_.connection(), run.id), "settle");
    store_ok(core::pending_followups(store_.connection(), run.thread_id), "pending");
  }

  void add_finished_run(const std::string& thread_id, int items) {
    end_run(start_run(thread_id, items));
  }

 private:
  core::ComposerRequest base_request(std::string prompt) {
    core::ComposerRequest request;
    request.client_request_id = base::new_uuid_v4();
    request.workspace_id = "workspace-default";
    request.prompt = std::move(prompt);
    return request;
  }

  void bind(const std::string& thread_id) {
    store_ok(core::bind_engine_thread(store_, core::EngineBinding{thread_id, "engine-" + thread_id, "0.164.0",
                                                                  thread_id}),
             "bind");
  }

  void fill(const core::Run& run, int items, bool phrase) {
    stream(run, items, phrase);
    end_run(run);
  }

  void stream(const core::Run& run, int items, bool phrase) {
    const std::string turn = "turn-" + std::to_string(++turns_);
    store_ok(core::record_run_turn(store_, run.id, turn), "turn");
    const Texts& t = texts();
    for (int i = 0; i < items; ++i) {
      const std::string source = turn + "/item-" + std::to_string(i);
      if (i % 5 == 1 || i % 5 == 3) {
        core::ToolCall call{run.id, "call-" + std::to_string(i), "shell", t.arguments, nullptr, nullptr, "running"};
        store_ok(core::record_tool_call(store_, call), "tool call");
        call.result = t.result;
        call.status = "completed";
        store_ok(core::record_tool_call(store_, call), "tool call");
      } else if (i % 5 == 0) {
        core::StreamedItem item{source, "summary", t.summary, std::nullopt, true};
        store_ok(core::upsert_conversation_item(store_, run.id, turn, item), "summary");
      } else {
        core::StreamedItem item{source, "message", t.message, "final_answer", false};
        if (phrase && i == 2) item.content += std::string(kPhrase) + " " + std::string(kLatinWord);
        store_ok(core::upsert_conversation_item(store_, run.id, turn, item), "message");
        item.completed = true;
        store_ok(core::upsert_conversation_item(store_, run.id, turn, item), "message");
      }
    }
  }

  Store& store_;
  std::int64_t turns_ = 0;
};

// Where the kept stores live: beside the program.
std::filesystem::path kept_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::current_path() : program.parent_path()) / "store_scale_data";
}

std::string folder_name(const Size& size) {
  return "v" + std::to_string(kFillVersion) + "-s" + std::to_string(core::kSchemaVersion) + "-" +
         std::to_string(size.threads) + "x" + std::to_string(size.items);
}

// Fills a new store at `path`: the long thread first, the phrase threads
// next, then the other threads with the items left, in runs of at most 50.
void build(const Size& size, const std::filesystem::path& path) {
  const auto started = std::chrono::steady_clock::now();
  std::fprintf(stderr, "building the %s store (%d threads, %lld items) ...\n", size.name.c_str(), size.threads,
               static_cast<long long>(size.items));
  Store store = store_ok(Store::open(path), "open");
  store_ok(store.connection().execute_batch("PRAGMA synchronous=OFF"), "pragma");
  Writer writer(store);
  const int long_runs = smoke_mode() ? 4 : kLongThreadRuns;
  const std::string long_thread = writer.new_thread(kLongThreadItemsPerRun, false);
  for (int r = 1; r < long_runs; ++r) writer.add_finished_run(long_thread, kLongThreadItemsPerRun);
  std::int64_t left = size.items - std::int64_t{long_runs} * kLongThreadItemsPerRun;
  const int others = size.threads - 1;
  for (int t = 0; t < others; ++t) {
    // The phrase threads hold one run of 50 items at every size, so that a
    // search matching them returns the same texts; the items left are
    // spread evenly over the threads left.
    std::int64_t share = t < kPhraseThreads && !smoke_mode() ? kItemsPerRun : left / (others - t);
    left -= share;
    const int first = static_cast<int>(std::min<std::int64_t>(share, kItemsPerRun));
    const std::string thread = writer.new_thread(std::max(first, 1), t < kPhraseThreads);
    for (share -= first; share > 0; share -= kItemsPerRun) {
      writer.add_finished_run(thread, static_cast<int>(std::min<std::int64_t>(share, kItemsPerRun)));
    }
    if (!smoke_mode() && t % 1000 == 999) std::fprintf(stderr, "  %d threads\n", t + 1);
  }
  store_ok(store.connection().execute_batch("PRAGMA synchronous=FULL; PRAGMA wal_checkpoint(TRUNCATE)"),
           "checkpoint");
  std::fprintf(stderr, "  built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// The folder of the kept store of `size` (its database and the files beside
// it), built when missing.
std::filesystem::path kept_store(const Size& size, const std::filesystem::path& folder) {
  const auto path = folder / folder_name(size);
  if (std::filesystem::exists(path / "client.sqlite")) return path;
  const auto building = folder / ("building-" + std::to_string(::getpid()));
  std::filesystem::remove_all(building);
  std::filesystem::create_directories(building);
  build(size, building / "client.sqlite");
  std::filesystem::remove_all(path);
  std::filesystem::rename(building, path);
  return path;
}

// One size: its store, open. The runs the benchmarks add stay in the kept
// store (a few thousand items a run, against at least 10 000): a copy of
// the largest store for every run would need another gigabyte.
class Scale {
 public:
  Scale(const Size& size, const std::filesystem::path& scratch) : size_(size) {
    folder_ = kept_store(size, smoke_mode() ? scratch : kept_folder());
    open();
    find_threads();
  }

  const Size& size() const { return size_; }
  Store& store() { return *store_; }
  std::filesystem::path database() const { return folder_ / "client.sqlite"; }
  const std::string& long_thread() const { return long_thread_; }

  void close() { store_.reset(); }
  void open() { store_.emplace(store_ok(Store::open(database()), "open")); }


 private:
  void find_threads() {
    auto& db = store_->connection();
    // One finished goal per thread, written once into the kept store: the
    // goal list of a thread among the goals of every thread.
    store_ok(db.execute("INSERT OR IGNORE INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                        "SELECT 'bench-goal-'||thread_id,thread_id,'比较两个因子','complete',min(id),1 "
                        "FROM runs GROUP BY thread_id"),
             "goals");
    long_thread_ = store_ok(db.query_row("SELECT thread_id FROM runs GROUP BY thread_id ORDER BY count(*) DESC "
                                         "LIMIT 1",
                                         [](const core::Row& row) { return row.text(0); }),
                            "long thread");
  }

  Size size_;
  std::filesystem::path folder_;
  std::optional<Store> store_;
  std::string long_thread_;
};

struct World {
  ScratchDir scratch{"scale"};
  std::deque<Scale> scales;

  World() {
    std::filesystem::create_directories(kept_folder());
    for (const Size& size : sizes()) scales.emplace_back(size, scratch.path());
  }
};

World& world() {
  static World instance;
  return instance;
}

// The runs of add_run and end_run go to a thread of their own, begun with
// one short run before the timing and deleted with everything it holds
// afterwards (as an archive purge deletes it), so that the kept store keeps
// its size from run to run.
class ScratchThread {
 public:
  explicit ScratchThread(Scale& scale) : scale_(scale), writer_(scale.store()) {
    id_ = writer_.new_thread(1, false);
  }
  ~ScratchThread() {
    auto& db = scale_.store().connection();
    store_ok(db.execute("UPDATE threads SET deleted_at=?1 WHERE id=?2", std::int64_t{1}, id_), "delete");
    store_ok(core::purge_deleted_thread(scale_.store()), "purge");
  }
  ScratchThread(const ScratchThread&) = delete;
  ScratchThread& operator=(const ScratchThread&) = delete;

  Writer& writer() { return writer_; }
  const std::string& id() const { return id_; }

 private:
  Scale& scale_;
  Writer writer_;
  std::string id_;
};

// A run of 50 items added to the scratch thread and ended, per iteration;
// the clock runs for its start and streaming (`timed_end` false) or for its
// end (`timed_end` true) only.
void run_step(benchmark::State& state, Scale& scale, bool timed_end) {
  ScratchThread thread(scale);
  for (auto _ : state) {
    if (timed_end) state.PauseTiming();
    const core::Run run = thread.writer().start_run(thread.id(), kItemsPerRun);
    if (timed_end) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    thread.writer().end_run(run);
    if (!timed_end) state.ResumeTiming();
  }
}

void add_run(benchmark::State& state, Scale& scale) { run_step(state, scale, false); }
void end_run(benchmark::State& state, Scale& scale) { run_step(state, scale, true); }

// A read repeated; `read` answers how many records it returned, which the
// benchmark reports as `counter`.
template <class Read>
void repeated_read(benchmark::State& state, const char* counter, Read read) {
  std::size_t count = 0;
  for (auto _ : state) count = read();
  state.counters[counter] = static_cast<double>(count);
}

void load_thread(benchmark::State& state, Scale& scale) {
  repeated_read(state, "items", [&] {
    return store_ok(core::load_conversation(scale.store(), scale.long_thread()), "load").items.size();
  });
}

void sidebar(benchmark::State& state, Scale& scale) {
  repeated_read(state, "threads", [&] { return store_ok(core::load_catalog(scale.store()), "catalog").threads.size(); });
}

void thread_goals(benchmark::State& state, Scale& scale) {
  repeated_read(state, "goals", [&] {
    return store_ok(core::thread_goals(scale.store().connection(), scale.long_thread()), "goals").size();
  });
}

void search_for(benchmark::State& state, Scale& scale, std::string_view query) {
  repeated_read(state, "hits", [&] {
    return store_ok(core::conversation_search::search(scale.store(), query), "search").items.size();
  });
}

void search(benchmark::State& state, Scale& scale) { search_for(state, scale, kPhrase); }
void search_1char(benchmark::State& state, Scale& scale) { search_for(state, scale, "龙"); }
void search_2char(benchmark::State& state, Scale& scale) { search_for(state, scale, "龙虎"); }
void search_4char(benchmark::State& state, Scale& scale) { search_for(state, scale, "席位因子"); }
void search_latin(benchmark::State& state, Scale& scale) { search_for(state, scale, "donchian"); }

void open_store(benchmark::State& state, Scale& scale) {
  for (auto _ : state) {
    state.PauseTiming();
    scale.close();
    state.ResumeTiming();
    scale.open();
  }
}

// Drops the pages of `path` from the page cache (written back first);
// answers the share of its pages that are out of the cache afterwards.
double drop_from_page_cache(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  double out = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      const std::size_t pages = (static_cast<std::size_t>(st.st_size) + page - 1) / page;
      std::vector<unsigned char> resident(pages);
      if (::mincore(map, static_cast<std::size_t>(st.st_size), resident.data()) == 0) {
        std::size_t out_of_cache = 0;
        for (const unsigned char r : resident) out_of_cache += (r & 1) == 0 ? 1 : 0;
        out = static_cast<double>(out_of_cache) / static_cast<double>(pages);
      }
      ::munmap(map, static_cast<std::size_t>(st.st_size));
    }
  }
  ::close(fd);
  return out;
}

void open_store_cold(benchmark::State& state, Scale& scale) {
  double cold = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scale.close();
    cold = drop_from_page_cache(scale.database());
    state.ResumeTiming();
    scale.open();
  }
  state.counters["cold"] = cold;
}

void register_all() {
  using Operation = void (*)(benchmark::State&, Scale&);
  const std::pair<const char*, Operation> operations[] = {
      {"add_run", add_run}, {"end_run", end_run}, {"load_thread", load_thread},
      {"sidebar", sidebar}, {"thread_goals", thread_goals}, {"search", search},   {"search_1char", search_1char},
      {"search_2char", search_2char}, {"search_4char", search_4char}, {"search_latin", search_latin},
      {"open_store", open_store}, {"open_store_cold", open_store_cold},
  };
  for (const Size& size : sizes()) {
    for (const auto& [name, operation] : operations) {
      add(std::string("scale_") + name + "/" + size.name, [name = size.name, operation](benchmark::State& state) {
        for (Scale& scale : world().scales) {
          if (scale.size().name == name) operation(state, scale);
        }
      });
    }
  }
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
