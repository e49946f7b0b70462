#pragma once

// What the desktop shell's tests share: a private folder with a program
// folder beside the data, a host of injected variables, and the desktop on
// the headless shell with a real runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "headless_shell.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/entry.hpp"
#include "shell/host.hpp"
#include "update/release_config.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/services/terminals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrova::desktop::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::HeadlessShell;

inline fs::path shell_temp_root(std::string_view name) {
  fs::path root = fs::temp_directory_path() /
                  ("kestrova-" + std::string(name) + "-" + std::to_string(std::random_device{}()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(root);
  return root;
}

inline void shell_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A private folder: "program/kestrova-desktop" (not a real file), "share" as
// XDG_DATA_HOME, and the variables a test sets.
struct HostFolder {
  fs::path root = shell_temp_root("shell");
  fs::path program = root / "program";
  // The update host leads to a closed loopback port: no test reaches the
  // product's host.
  std::map<std::string, std::string> variables{
      {"XDG_DATA_HOME", (root / "share").string()},
      {"KESTROVA_RELEASE_CONNECT_TO", std::string(update::release_config::service_host()) + ":443:127.0.0.1:1"}};

  HostFolder() { fs::create_directories(program); }
  ~HostFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  DesktopHost host(std::vector<std::string> arguments = {"kestrova-desktop"}) const {
    return DesktopHost::with(variables, program / "kestrova-desktop", std::move(arguments));
  }
};

// The desktop on the headless shell: an isolated data root under `data` with
// its own instance, the system git, and a runtime of its own.
class DesktopOnHeadlessShell {
 public:
  explicit DesktopOnHeadlessShell(HostFolder& folder) : folder_(folder) {
    folder.variables["KESTROVA_DATA_DIR"] = (folder.root / "data").string();
    folder.variables["KESTROVA_INSTANCE_ID"] = "test-" + std::to_string(std::random_device{}() % 100000);
    folder.variables["KESTROVA_GIT_BIN"] = "/usr/bin/git";
  }
  ~DesktopOnHeadlessShell() {
    if (runtime_) runtime_->stop();
    shell_.reset();
  }

  HeadlessShell& make() {
    auto context = build_app_context(AssetTable{});
    EXPECT_TRUE(context.has_value());
    runtime_ = std::make_shared<DesktopRuntime>(3, 3);
    shell_ = std::make_unique<HeadlessShell>(
        desktop_shell_config(std::move(*context), runtime_, std::make_shared<DesktopHost>(folder_.host())));
    return *shell_;
  }
  HeadlessShell& shell() { return *shell_; }
  // The shell goes as the program's does, its runtime still running.
  void close_shell() { shell_.reset(); }
  DesktopRuntime& runtime() { return *runtime_; }
  fs::path data() const { return folder_.root / "data"; }

 private:
  HostFolder& folder_;
  std::shared_ptr<DesktopRuntime> runtime_;
  std::unique_ptr<HeadlessShell> shell_;
};

// The lease count once it is `expected` (background tasks, such as the
// notification task, hold a lease for moments of their own); the last count
// read when it does not settle within two seconds.
inline std::uint64_t settled_leases(const runtime::RuntimeProfiles& profiles, std::uint64_t expected) {
  std::uint64_t count = profiles.lease_count();
  for (int i = 0; i < 200 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = profiles.lease_count();
  }
  return count;
}

// The keys of the object `text` holds at its top level, in the order the text names them.
inline std::vector<std::string> shell_top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  const nlohmann::json whole =
      nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
        return true;
      });
  (void)whole;
  return keys;
}

inline HeadlessShell::Answer shell_answer(std::future<HeadlessShell::Answer> answer, std::chrono::seconds limit = 20s) {
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return {};
  }
  return answer.get();
}

// The answer of `name` through the in-process entry; a failure of the test
// and an empty outcome when it does not come within `limit`.
inline InvokeOutcome invoke_answer(AppHandle& app, std::string name, nlohmann::json args = nlohmann::json::object(),
                                   std::chrono::seconds limit = 20s) {
  auto future = invoke_in_process(app, std::move(name), CommandPayload::of(std::move(args)));
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return {};
  }
  return future.get();
}

// A terminal of the login shell (bash, as the general settings start it) on
// `runtime`, in `cwd`, that has run a command and waits at its prompt again,
// as the terminals' busy check sees it (20 s at most); its id, or a failure.
inline std::string shell_terminal_at_prompt(boost::asio::any_io_executor executor,
                                            const std::shared_ptr<runtime::ProfileRuntime>& runtime,
                                            const fs::path& cwd) {
  auto on_runtime = [&](auto work) {
    return boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future).get();
  };
  fs::create_directories(cwd);
  auto id = on_runtime(runtime::terminals::start(runtime, {"/bin/bash"}, cwd, 80, 24));
  if (!id) {
    ADD_FAILURE() << id.error();
    return {};
  }
  auto written = on_runtime(runtime::terminals::write(runtime->terminals(), *id, "echo ok-$((40+2))\r"));
  EXPECT_TRUE(written) << written.error();
  for (int i = 0; i < 2000; ++i) {
    auto busy = on_runtime(runtime::terminals::any_busy(runtime->terminals()));
    auto output = on_runtime(runtime::terminals::read(runtime->terminals(), *id, 0));
    if (!busy || !output) {
      ADD_FAILURE() << (busy ? output.error() : busy.error());
      break;
    }
    std::string text;
    for (const auto& chunk : output->chunks) text += base::base64_decode(chunk.data).value_or("");
    // The command's answer (not its echo), then idle.
    if (text.find("ok-42") != std::string::npos && !*busy) return *id;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the shell never came back to its prompt";
  return *id;
}

}  // namespace kestrova::desktop::shell::testing
