// The export of a publication file: 64 MiB against 1 MiB, each read from a
// stand-in for the research service that answers every request as the
// research file read gets it (the chunk as Base64 text, decoded) and written
// out chunk by chunk into a temporary file that is then committed. The
// export holds one chunk at a time, so the growth of the peak resident
// memory while it runs should be the same for both: the ratio stays near 1
// whatever the file's size.

#include <fstream>

#include "bench_support.hpp"
#include "kestrova/base/base64.hpp"
#include "studio/publication_file_commands.hpp"

namespace kestrova::bench {
namespace {

namespace fs = std::filesystem;
namespace files = desktop::publication_file_commands;
using runtime::research_file_read::ResearchFileChunk;

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t export_status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// A file of `size` bytes as the service serves it: each reply's bytes pass
// through their Base64 text, as they do on the wire.
files::ChunkRead served_file(std::uint64_t size) {
  return [size](std::uint64_t offset, std::uint64_t length, const std::optional<std::string>&)
             -> std::expected<ResearchFileChunk, std::string> {
    const std::uint64_t count = offset >= size ? 0 : std::min(length, size - offset);
    std::string bytes(static_cast<std::size_t>(count), static_cast<char>('a' + offset / files::kChunkBytes % 26));
    const std::string text = base::base64_encode(bytes);
    bytes.clear();
    bytes.shrink_to_fit();
    auto decoded = base::base64_decode(text);
    if (!decoded) return std::unexpected(std::string("Base64 无效"));
    return ResearchFileChunk{std::move(*decoded), "r", size};
  };
}

// The peak resident memory (KiB) while one export of `size` bytes ran, and
// its growth over the resident memory before it.
struct ExportPeak {
  std::uint64_t peak = 0;
  std::uint64_t growth = 0;
  std::string failure;
};

ExportPeak measured_export(std::uint64_t size, const fs::path& target) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = export_status_kib("VmRSS");
  auto saved = files::save_chunks(served_file(size), target);
  ExportPeak measured;
  measured.peak = export_status_kib("VmHWM");
  measured.growth = measured.peak - std::min(before, measured.peak);
  if (!saved) measured.failure = saved.error();
  else if (file_size_or_zero(target) != size) measured.failure = "the saved file has another size";
  return measured;
}

// The 1 MiB export's peak, measured once before the benchmarks run.
std::uint64_t& baseline_peak_kib() {
  static std::uint64_t peak = 0;
  return peak;
}

void export_of(benchmark::State& state, std::uint64_t size, const fs::path& target, bool with_ratio) {
  ExportPeak measured;
  for (auto _ : state) {
    measured = measured_export(size, target);
    if (!measured.failure.empty()) state.SkipWithError(measured.failure.c_str());
  }
  state.counters["peak_resident_MiB"] = static_cast<double>(measured.peak) / 1024.0;
  state.counters["resident_growth_MiB"] = static_cast<double>(measured.growth) / 1024.0;
  // This export's peak over the 1 MiB export's, in the same run.
  if (with_ratio && baseline_peak_kib() > 0) {
    state.counters["peak_resident_ratio"] = static_cast<double>(measured.peak) / static_cast<double>(baseline_peak_kib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void register_all() {
  static ScratchDir scratch("publication_export_bench");
  static const fs::path large = scratch.path() / "large.csv";
  static const fs::path small = scratch.path() / "small.csv";
  static const std::uint64_t large_size = sized<std::uint64_t>(4ull << 20, 64ull << 20);
  static const std::uint64_t small_size = sized<std::uint64_t>(64ull << 10, 1ull << 20);
  // A first export maps the code and the first buffers in; neither side pays
  // for that. The second is the baseline of the peak ratio.
  (void)files::save_chunks(served_file(small_size), small);
  baseline_peak_kib() = measured_export(small_size, small).peak;

  add("publication_export/project", [](benchmark::State& state) { export_of(state, large_size, large, true); });
  add("publication_export/baseline", [](benchmark::State& state) { export_of(state, small_size, small, false); });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
