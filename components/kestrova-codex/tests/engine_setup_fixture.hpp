#pragma once

// What the engine set-up tests share: a temporary folder, small file helpers,
// an io_context on a thread of its own with a worker pool, and launch
// contexts whose environment points the fake engine at a scenario.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::codex::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-engine-setup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An executable shell script.
inline fs::path write_script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Whether the process `pid` still runs (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to `limit` for `pid` to end.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class EngineSetupTest : public ::testing::Test {
 protected:
  EngineSetupTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~EngineSetupTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `op` as a task (on a strand of its own) and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = base::spawn_task(io_.get_executor(), std::move(op));
    auto joined = boost::asio::co_spawn(io_, task.join(), boost::asio::use_future).get();
    if (!joined) std::rethrow_exception(joined.error().exception);
    return std::move(*joined);
  }

  // A launch context on this fixture's io_context and workers, with the
  // current environment plus `extra` (for example a fake engine scenario).
  LaunchContext context(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    LaunchContext context{io_.get_executor(), &workers_};
    for (const auto& [name, value] : extra) context.environment.set(name, value);
    context.program_run_limit = std::chrono::seconds(10);
    return context;
  }

  EngineResult<std::shared_ptr<CodexEngine>> launch(const LaunchContext& context, EngineLaunch request) {
    return run(launch_engine(context, std::move(request)));
  }

  boost::asio::io_context io_;
  base::WorkerPool workers_{2};
  TempDir temp_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace kestrova::codex::testing
