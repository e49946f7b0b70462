// Table pages of a local CSV file: the last page of a multi-GiB file (a
// sparse hole between its first and last rows) against its first page. A
// page is addressed by its byte offset, so the two should cost the same.

#include <fstream>

#include "bench_support.hpp"
#include "files/table_preview.hpp"

namespace kestrova::bench {
namespace {

namespace fs = std::filesystem;
using desktop::table_preview::local_page;
using desktop::table_preview::TableCursor;

std::string table_bench_rows() {
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + ",2024-01-02\n";
  return rows;
}

void register_all() {
  static ScratchDir scratch("table_page_bench");
  static const fs::path path = scratch.path() / "sparse.csv";
  // Header and 100 rows, a hole of zero bytes, a line end, 100 more rows.
  const std::uint64_t hole_end = sized<std::uint64_t>(64ull << 20, 3ull << 30);
  {
    std::ofstream out(path, std::ios::binary);
    out << "id,name,date\n" << table_bench_rows();
  }
  fs::resize_file(path, hole_end);
  {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::ate);
    out << "\n" << table_bench_rows();
  }
  static const TableCursor last{hole_end + 1, 1000000,
                                desktop::table_preview::file_revision(*platform::File::open_regular(path), path)->revision};

  add("table_last_page/project", [](benchmark::State& state) {
    for (auto _ : state) {
      auto page = local_page(path, last);
      if (!page || page->rows.size() != 100) state.SkipWithError("last page failed");
      benchmark::DoNotOptimize(page);
    }
  });
  add("table_last_page/baseline", [](benchmark::State& state) {
    for (auto _ : state) {
      auto page = local_page(path, std::nullopt);
      if (!page || page->rows.size() != 100) state.SkipWithError("first page failed");
      benchmark::DoNotOptimize(page);
    }
  });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
