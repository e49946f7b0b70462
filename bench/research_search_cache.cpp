// The research search cache's trigram index against a plain scan: one query
// with a term of at least 3 characters over 100000 documents, run through
// search() (the index picks the candidates) and as the same statement with an
// empty full-text expression (every document goes through `instr`). Both run
// in each iteration; "ratio" is the scan's time over the indexed query's.

#include <kestrova/base/json.hpp>
#include <kestrova/core/research_search_cache.hpp>
#include <kestrova/core/search_terms.hpp>
#include <kestrova/core/sqlite.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace cache = kestrova::core::research_search_cache;

constexpr int kBenchDocuments = 100000;
// Found in one document of a hundred.
constexpr std::string_view kBenchQuery = "动量策略17";

// A cache file of kBenchDocuments documents in a temporary folder, removed
// when the program ends.
struct BenchCacheFile {
  std::filesystem::path dir;
  std::filesystem::path path;

  BenchCacheFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    path = dir / "search.sqlite";
    auto opened = cache::open(path);
    if (!opened) throw std::runtime_error(opened.error());
    kestrova::core::SearchDelta page{"g1", 1, true, false, {}};
    page.documents.reserve(kBenchDocuments);
    for (int i = 0; i < kBenchDocuments; ++i) {
      const std::string id = "doc-" + std::to_string(i);
      page.documents.push_back(
          {id, nlohmann::json{{"id", id}, {"registered_at", i}},
           "研究记录 " + id + " 动量策略" + std::to_string(i % 100) + " 沪深300 回测区间 2019-2024 夏普比率"});
    }
    if (auto synced = cache::sync(*opened, page); !synced) throw std::runtime_error(synced.error());
  }
  ~BenchCacheFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const BenchCacheFile& bench_cache_file() {
  static const BenchCacheFile file;
  return file;
}

double bench_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IndexedQueryAgainstScan(benchmark::State& state) {
  const BenchCacheFile& file = bench_cache_file();
  auto opened = cache::open(file.path);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  auto scan_connection = kestrova::core::Connection::open(file.path);
  if (!scan_connection) {
    state.SkipWithError(scan_connection.error().text().c_str());
    return;
  }
  const std::string terms = kestrova::base::json::to_string(kestrova::core::search_terms(kBenchQuery));
  const auto row_text = [](const kestrova::core::Row& row) { return row.text(0); };

  double indexed = 0;
  double scanned = 0;
  std::size_t indexed_found = 0;
  std::size_t scanned_found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = cache::search(*opened, kBenchQuery);
    indexed += bench_seconds_since(start);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    indexed_found = found->size();

    start = std::chrono::steady_clock::now();
    auto rows = scan_connection->query_all(cache::kQuery, row_text, "", "", terms);
    scanned += bench_seconds_since(start);
    if (!rows) {
      state.SkipWithError(rows.error().text().c_str());
      return;
    }
    scanned_found = rows->size();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(rows);
  }
  if (indexed_found != scanned_found) {
    state.SkipWithError("the indexed query and the scan found different documents");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["indexed_ms"] = indexed / iterations * 1000;
  state.counters["scan_ms"] = scanned / iterations * 1000;
  state.counters["ratio"] = indexed > 0 ? scanned / indexed : 0;
  state.counters["found"] = static_cast<double>(indexed_found);
}
BENCHMARK(BM_IndexedQueryAgainstScan)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
