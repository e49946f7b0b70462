#pragma once

// What the end-to-end roads through the real engine share: reading the
// process table and files the way a user's machine would show them after a
// turn, the fixture account service's told lines (the SMS codes) and the
// fixture data service on the build's dataset host, a provider's streamed
// answer, engines started without this machine's proxies, and the fixture
// of a road: the desktop on the headless shell and its real start-up, signed
// in by phone, with a scripted model.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "scripted_model_testing.hpp"
#include "shell/commands.hpp"
#include "shell/startup_sequence.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {

// Empty when the file cannot be read, as a /proc file of a process that
// ended while it was read (the read then fails with ESRCH, which the stream
// reports by throwing).
inline std::string road_read(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The processes below this one that still run, by pid, with their command
// line; with `zombies`, those below it that ended and were never waited for,
// with their name.
inline std::map<int, std::string> road_descendants(bool zombies = false) {
  namespace fs = std::filesystem;
  std::map<int, int> parents;
  std::map<int, std::pair<int, std::string>> ended;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = road_read(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    const auto open = stat.find('(');
    if (state != 'Z') parents[std::stoi(name)] = parent;
    else if (open != std::string::npos) ended[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::map<int, std::string> found;
  std::set<int> mine{static_cast<int>(::getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (mine.contains(parent) && !mine.contains(pid)) {
        mine.insert(pid);
        std::string command = road_read("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        found[pid] = command;
        grew = true;
      }
    }
  }
  if (!zombies) return found;
  std::map<int, std::string> unwaited;
  for (const auto& [pid, entry] : ended) {
    if (mine.contains(entry.first)) unwaited[pid] = entry.second;
  }
  return unwaited;
}

// The value of `name` in a NUL-separated environment block.
inline std::optional<std::string> road_variable(const std::string& environ, const std::string& name) {
  std::istringstream entries(environ);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Whether this process or one below it still listens on the TCP port. A
// connection would not tell: once ours is closed, another test running
// beside this one may be given the same ephemeral port.
inline bool road_listens(std::uint16_t port) {
  namespace fs = std::filesystem;
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(road_read(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::vector<int> pids{static_cast<int>(::getpid())};
  for (const auto& [pid, command] : road_descendants()) pids.push_back(pid);
  for (int pid : pids) {
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code gone;  // a descriptor closed since the listing
      const fs::path target = fs::read_symlink(it->path(), gone);
      if (!gone && sockets.contains(target.string())) return true;
    }
  }
  return false;
}

// The files below `root` that hold `needle`.
inline std::vector<std::filesystem::path> road_files_with(const std::filesystem::path& root, std::string_view needle) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    if (road_read(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A Chat Completions stream that answers `text`.
inline test_support::UpstreamScript road_answer(const std::string& text) {
  using nlohmann::json;
  return test_support::UpstreamScript::events({
      json{{"choices",
            {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}}
          .dump(),
      json{{"choices", json::array()},
           {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 5}, {"total_tokens", 14}}}}
          .dump(),
      "[DONE]",
  });
}

// The lines the fixture account service tells a person (the SMS codes).
struct RoadAnnounced {
  std::mutex mutex;
  std::vector<std::string> lines;

  // The code of the last SMS line for `phone`; empty when there is none.
  std::string code_for(std::string_view phone) {
    const std::string prefix = "短信验证码 " + std::string(phone) + "：";
    std::lock_guard lock(mutex);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with(prefix)) return it->substr(prefix.size());
    }
    return {};
  }
};

inline test_support::FixtureAccountService::Options road_account_options(
    const std::shared_ptr<RoadAnnounced>& announced) {
  test_support::FixtureAccountService::Options options;
  options.announce = [announced](const std::string& line) {
    std::lock_guard lock(announced->mutex);
    announced->lines.push_back(line);
  };
  return options;
}

inline test_support::FixtureDataService::Options road_data_options() {
  // The build's dataset host, reached through the development mapping.
  test_support::FixtureDataService::Options options;
  options.dataset_host = runtime::ObjectHosts::build().dataset_host;
  return options;
}

// The runtime starts engines without this machine's proxies or model
// variables (the providers are on 127.0.0.1).
inline void keep_engines_local(runtime::ProfileRuntime& runtime) {
  auto context = std::make_shared<codex::LaunchContext>(*runtime.launch_context());
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
    context->environment.remove(name);
  }
  context->environment.set("NO_PROXY", "127.0.0.1,localhost");
  runtime.set_launch_context(context);
}

// A road's fixture: the fixture account and data services, a scripted model
// provider, and the desktop over the folder's data root, started by the test
// (open_desktop) once the folder's variables are set.
class RoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (desktop) close_desktop();
  }

  // Starts the desktop on the folder's data root (the same instance again
  // after the first start) and waits for its start-up. The market-data
  // reconcile runs at the start and when a test asks, never later.
  void open_desktop() {
    const auto kept = folder.variables;
    const bool again = desktop.has_value();
    if (again) {
      ASSERT_NO_FATAL_FAILURE(close_desktop());
    }
    desktop.emplace(folder);
    if (again) folder.variables = kept;
    HeadlessShell& shell = desktop->make();
    auto tasks = std::make_shared<DataTasks>();
    tasks->interval = std::chrono::hours(1);
    shell.manage(tasks);
    auto started = shell.start();
    ASSERT_TRUE(started) << started.error();
    auto ready = shell_answer(shell.invoke("startup_wait"), 60s);
    ASSERT_TRUE(ready.ok) << ready.value;
  }

  // The ordered exit of the window's close.
  void close_desktop() {
    desktop->shell().close_window("main");
    EXPECT_EQ(desktop->shell().wait_exit(60s), 0);
    desktop.reset();
  }

  InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object(),
                     std::chrono::seconds limit = 30s) {
    return invoke_answer(desktop->shell(), std::move(name), std::move(args), limit);
  }

  std::shared_ptr<runtime::RuntimeProfiles> profiles() { return desktop->shell().state<runtime::RuntimeProfiles>(); }

  // A phone sign-in with the code the fixture sent; the account's engines
  // then start without this machine's proxies.
  void sign_in(std::string_view phone) {
    const InvokeOutcome challenge = call("account_send_code", {{"phone", phone}});
    ASSERT_TRUE(challenge.ok) << challenge.value;
    const std::string code = announced->code_for(phone);
    ASSERT_FALSE(code.empty());
    const InvokeOutcome login =
        call("account_login", {{"challengeId", challenge.value["challenge_id"]}, {"code", code}});
    ASSERT_TRUE(login.ok) << login.value;
    ASSERT_NE(profiles()->scope(), "guest");
    auto lease = profiles()->lease();
    ASSERT_TRUE(lease) << lease.error();
    keep_engines_local(lease->runtime());
  }

  // The scripted model with `key`, saved through the model commands; no
  // memory or predicted messages, so that every model request is the turn's.
  void configure_model(std::string_view key) {
    runtime::ModelDraft draft = scripted_chat_model(provider.base_url(), key);
    const InvokeOutcome saved = call("save_model", {{"draft", base::json::to_value(draft)}});
    ASSERT_TRUE(saved.ok) << saved.value;
    model_id = saved.value.at("id");
    model_version = saved.value.at("version");
    ASSERT_TRUE(call("memory_set", {{"enabled", false}}).ok);
    InvokeOutcome general = call("general_get");
    ASSERT_TRUE(general.ok) << general.value;
    general.value["predicted_messages"] = false;
    const InvokeOutcome set = call("general_set", {{"value", general.value}});
    ASSERT_TRUE(set.ok) << set.value;
  }

  std::shared_ptr<RoadAnnounced> announced = std::make_shared<RoadAnnounced>();
  test_support::FixtureAccountService account{road_account_options(announced)};
  test_support::FixtureDataService data_service{account, road_data_options()};
  test_support::ScriptedUpstream provider;
  HostFolder folder;
  std::optional<DesktopOnHeadlessShell> desktop;
  std::string model_id;
  std::string model_version;
};

}  // namespace kestrova::desktop::shell::testing
