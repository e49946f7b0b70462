#pragma once

// What the end-to-end roads through the real engine share: reading the
// process table and files the way a user's machine would show them after a
// turn, the fixture account service's told lines (the SMS codes) and the
// fixture data service on the build's dataset host, a provider's streamed
// answer, and engines started without this machine's proxies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include <nlohmann/json.hpp>

#include "kestrova/codex/launch.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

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

// Whether something accepts connections on the loopback port.
inline bool road_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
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

}  // namespace kestrova::desktop::shell::testing
