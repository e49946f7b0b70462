#pragma once

// What the benchmark programs share: the smoke mode that CTest runs (tiny data,
// one iteration), a scratch folder per program, file sizes and heap figures.
//
// A benchmark pair is two benchmarks named "<pair>/project" and
// "<pair>/baseline" (or "<pair>/baseline_<what>"), registered together and
// measured in the same process on the same data; scripts/bench prints their
// medians and the ratio project / baseline.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/base/allocator.hpp"

namespace kestrova::bench {

// Whether the program runs as the CI smoke test: "--smoke" on the command line
// or KESTROVA_BENCH_SMOKE=1. Programs then use their smallest data and one
// iteration per benchmark.
inline bool& smoke_mode() {
  static bool smoke = false;
  return smoke;
}

// A small or a full value, by the mode.
template <class T>
T sized(T smoke, T full) {
  return smoke_mode() ? smoke : full;
}

// Registers one benchmark; in smoke mode it runs exactly once.
template <class F>
benchmark::internal::Benchmark* add(const std::string& name, F&& body) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(body));
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  if (smoke_mode()) b->Iterations(1);
  return b;
}

// A fresh folder for one program run, removed with its contents at
// destruction: under KESTROVA_BENCH_DIR when set (a memory file system such as
// /dev/shm takes the disk's flushes out of the figures), else under the
// system's temporary folder.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    std::random_device random;
    const char* root = std::getenv("KESTROVA_BENCH_DIR");
    path_ = (root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
            ("kestrova-bench-" + std::string(name) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The size of a file, 0 when it does not exist.
inline std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Bytes the allocator has handed out and not yet taken back.
// Bytes this thread has passed to write() so far (/proc/thread-self/io's
// wchar): the database, its WAL and its journal, when nothing else writes on
// the benchmark thread while it runs.
inline std::uint64_t thread_write_bytes() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

inline std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A blocking connection to 127.0.0.1:`port` with TCP_NODELAY (small writes
// leave at once); -1 when it cannot be made.
inline int loopback_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// The program's main: takes "--smoke" out of the arguments, then runs every
// benchmark that `register_all` registers.
// The allocator is set up as the desktop sets it up, so that the system's
// paths are measured as they run there.
inline int run_main(int argc, char** argv, const std::function<void()>& register_all) {
  base::tune_allocator();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke_mode() = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (const char* env = std::getenv("KESTROVA_BENCH_SMOKE"); env && std::string_view(env) == "1") {
    smoke_mode() = true;
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestrova::bench
