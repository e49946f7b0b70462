// The package file digest: a 2 GiB file (sparse, so that it costs no disk) against a 2 MiB one.
// The digest streams the file through one fixed buffer, so the growth of the process's peak
// resident memory while it runs should be the same for both: the ratio stays near 1 whatever the
// size of the file. (Page-cache pages of the file do not count as the process's own.)

#include <fstream>

#include "bench_support.hpp"
#include "kestrova/install/files.hpp"

namespace kestrova::bench {
namespace {

namespace fs = std::filesystem;

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// Restarts the peak of the resident memory at the current resident memory.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reports the peak resident memory of the process while the digest ran, and its growth over the
// resident memory before it (0 when the buffer came from memory the process already held).
void digest_of(benchmark::State& state, const fs::path& file) {
  double peak_mib = 0, growth_mib = 0;
  for (auto _ : state) {
    reset_peak_resident();
    const std::uint64_t before = status_kib("VmRSS");
    auto digest = install::files::sha256_file(file);
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
    const std::uint64_t peak = status_kib("VmHWM");
    peak_mib = static_cast<double>(peak) / 1024.0;
    growth_mib = static_cast<double>(peak - std::min(before, peak)) / 1024.0;
  }
  state.counters["peak_resident_MiB"] = peak_mib;
  state.counters["resident_growth_MiB"] = growth_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

void register_all() {
  static ScratchDir scratch("package_files_bench");
  static const fs::path large = scratch.path() / "large.bin";
  static const fs::path small = scratch.path() / "small.bin";
  std::ofstream(large, std::ios::binary) << "head";
  fs::resize_file(large, sized<std::uint64_t>(16ull << 20, 2ull << 30));
  std::ofstream(small, std::ios::binary) << "head";
  fs::resize_file(small, sized<std::uint64_t>(16ull << 10, 2ull << 20));

  // The first digest maps the hash code in; neither side should pay for that.
  (void)install::files::sha256_file(small);

  add("sha256_file/project", [](benchmark::State& state) { digest_of(state, large); });
  add("sha256_file/baseline", [](benchmark::State& state) { digest_of(state, small); });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
