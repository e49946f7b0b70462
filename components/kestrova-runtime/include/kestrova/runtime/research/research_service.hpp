#pragma once

// The research service of a profile's active research project as the runtime
// holds it: a slot of the runtime's services that ensure_started fills with
// a started service process and stop empties. An empty slot is the state
// "stopped": no research service runs.
//
// Two locks: the slot's start lock (ServiceSlots::research_start_mutex) is
// held across a whole start or stop, with its environment preparation,
// library runs and announcement wait; the research mutex only while the
// pointer is read or replaced, so state() and running() never wait behind a
// start. Neither is held while the service answers a request. Lock order:
// studio work, start lock, research mutex, environment lock, held cache
// directories.
//
// The service runs the research package's module "kestrova_research.service"
// ("serve", with the library as its data and an ephemeral query cache) in the
// source's environment, inside a job of its own, its standard input a pipe
// the runtime keeps open while it runs and its standard error appended to
// the research logs' "service.log". Its first line of output announces its
// port on 127.0.0.1; it is reached at "http://127.0.0.1:<port>/rpc" with a
// bearer token made for each start, which exists only in memory and in the
// service's environment.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"

namespace kestrova::runtime {

class ProfileRuntime;

inline constexpr std::string_view kResearchClosing = "账号正在关闭，不能启动研究服务";
inline constexpr std::string_view kResearchNotReady = "研究工程尚未准备好";
inline constexpr std::string_view kResearchMaintenance = "研究工程正在启用或等待恢复，请稍后重试";
// Beside the library's database while the start's migration runs.
inline constexpr std::string_view kMigrationMark = "migrating.json";
inline constexpr std::string_view kResearchStartFailed = "研究服务启动失败";
inline constexpr std::string_view kResearchStartTimedOut = "研究服务启动超时";
inline constexpr std::string_view kResearchInvalidPort = "研究服务端口无效";

// How long a start waits for the announcement, and how long a stop lets the
// service end by itself once its input is closed before it is killed.
struct ResearchServiceLimits {
  std::chrono::steady_clock::duration announcement = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(2);
};

class RunningService;

class ResearchService {
 public:
  enum class State : std::uint8_t { stopped, running };

  virtual ~ResearchService() = default;

  // Sends one operation with its JSON arguments and waits for the JSON reply.
  virtual std::expected<nlohmann::json, std::string> execute(std::string_view operation,
                                                             const nlohmann::json& args) = 0;
  // The same, answering the reply's whole text (its "error" still the
  // failure). A service without a wire of its own answers {"result": ...}
  // written from execute's value.
  virtual std::expected<std::string, std::string> execute_text(std::string_view operation,
                                                               const nlohmann::json& args) {
    auto value = execute(operation, args);
    if (!value) return std::unexpected(std::move(value.error()));
    return nlohmann::json{{"result", std::move(*value)}}.dump();
  }
  // Ends the service's process.
  virtual void shut_down() = 0;
  // Whether the service's process has ended, or the system's text when that
  // cannot be asked. A service without a process of its own never ends.
  virtual core::TextResult<bool> exited() { return false; }

  // Makes sure the runtime's service runs, starting it when it does not (or
  // no longer does). `during_activation` (only the steps of a research
  // activation) skips the maintenance marker and the seed run. Blocking for
  // as long as a start takes: call it on a worker.
  static core::TextResult<> ensure_started(ProfileRuntime& runtime, bool during_activation,
                                           ResearchServiceLimits limits = {});
  // Starts one instance on `library` in the environment of `interpreter`
  // and waits for its announcement. On success the service holds both cache
  // directories; on failure they are let go and no process of it is left.
  static core::TextResult<std::shared_ptr<RunningService>> launch(const std::filesystem::path& interpreter,
                                                                  const std::filesystem::path& library,
                                                                  const std::filesystem::path& log,
                                                                  core::CacheLease query_cache,
                                                                  core::CacheLease environment_cache,
                                                                  ResearchServiceLimits limits = {});

  // The state of the runtime's research service.
  static State state(ProfileRuntime& runtime);
  // The running service, none while it is stopped.
  static std::shared_ptr<ResearchService> running(ProfileRuntime& runtime);
  // Puts a started service into the slot.
  static void install(ProfileRuntime& runtime, std::shared_ptr<ResearchService> service);
  // Makes the state "stopped" and shuts the service that ran down, under the
  // start lock until it has ended. Never fails.
  static void stop(ProfileRuntime& runtime);
};

// A service process started by launch.
class RunningService final : public ResearchService {
 public:
  RunningService(core::project_git::JobProcess process, log_file::LogFile log, core::CacheLease query_cache,
                 core::CacheLease environment_cache, std::string address, std::string token,
                 std::chrono::steady_clock::duration stop_grace);
  ~RunningService() override;
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // One request on a thread of its own, with a client of its own.
  std::expected<nlohmann::json, std::string> execute(std::string_view operation, const nlohmann::json& args) override;
  std::expected<std::string, std::string> execute_text(std::string_view operation, const nlohmann::json& args) override;
  // Closes the service's input, gives it the stop grace to end, kills what
  // is left of its job and lets go of its cache directories and log. Does
  // nothing the second time.
  void shut_down() override;
  core::TextResult<bool> exited() override;

  // "http://127.0.0.1:<port>/rpc".
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  // The service's process id.
  int pid() const;

 private:
  std::mutex mutex_;  // over the process, the log and the caches
  core::project_git::JobProcess process_;
  std::optional<log_file::LogFile> log_;
  std::optional<core::CacheLease> query_cache_;
  std::optional<core::CacheLease> environment_cache_;
  const std::string address_;
  const std::string token_;
  const std::chrono::steady_clock::duration stop_grace_;
  bool shut_down_ = false;
};

}  // namespace kestrova::runtime
