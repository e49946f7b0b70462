#pragma once

// The agent engine as the rest of the program drives it: the interface
// AgentEngine, and CodexEngine, the JSON-RPC client of one running engine
// process.
//
// A CodexEngine owns the engine's standard input, the child process and the
// job that holds the engine's whole process tree; destroying it kills that
// tree even without shutdown. Its two output readers run as tasks of their
// own and share the pending table and the event stream with it; they end
// when the engine's output ends. Operations may be called from several
// coroutines at once, each running on a strand (every spawn_task has one).
// Hold the engine through a shared_ptr that outlives every call.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/agent/event_stream.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/codex/protocol_records.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/process_job.hpp"

namespace kestrova::codex {

// The launch settings a client keeps for its life.
struct EngineSettings {
  std::optional<std::string> model;
  std::string reasoning_effort;  // empty when none
  std::optional<nlohmann::json> model_catalog;
  bool fast_service_tier = false;
  bool probe_mode = false;
  // The longest one request, or the writing of one answer to an engine
  // request, may take.
  Duration request_timeout = std::chrono::seconds(30);
  // How long shutdown waits for the process to exit, again after killing it,
  // and for the job to empty.
  Duration exit_grace = std::chrono::seconds(5);
};

// The engine program to start and what it is started with.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // "app-server" and its options
  platform::Environment environment = platform::Environment::inherit();
  std::optional<std::filesystem::path> working_directory;
  // Set in the engine's environment as KESTROVA_PROVIDER_API_KEY and replaced
  // by "[REDACTED]" in everything the engine writes. Empty: no redaction.
  std::optional<std::string> provider_key;
};

inline constexpr const char* kProviderKeyVariable = "KESTROVA_PROVIDER_API_KEY";

class AgentEngine {
 public:
  virtual ~AgentEngine() = default;

  // The handshake, once: "initialize", then the notification "initialized".
  // A failure leaves the engine uninitialised, so it may be tried again.
  virtual boost::asio::awaitable<EngineResult<EngineInfo>> initialize() = 0;
  // A new subscriber of every event published from now on. Cannot fail.
  virtual std::shared_ptr<agent::EventSubscriber> events() = 0;
  // Closes the engine's input, waits for the process (killing it after the
  // grace time), ends the job and fails whatever still waits.
  virtual boost::asio::awaitable<EngineResult<void>> shutdown() = 0;
};

class CodexEngine : public AgentEngine {
 public:
  // Starts the engine in a job of its own with three pipes and starts both
  // output readers on `executor`. Not yet initialised.
  static EngineResult<std::shared_ptr<CodexEngine>> start(const boost::asio::any_io_executor& executor,
                                                          EngineCommand command, EngineSettings settings);
  ~CodexEngine() override;

  boost::asio::awaitable<EngineResult<EngineInfo>> initialize() override;
  std::shared_ptr<agent::EventSubscriber> events() override;
  boost::asio::awaitable<EngineResult<void>> shutdown() override;

  const EngineSettings& settings() const { return settings_; }
  RequestPath& request_path() { return *request_path_; }
  platform::ProcessJob& job() { return job_; }
  std::uint32_t process_id() const { return process_id_; }

 private:
  CodexEngine(EngineSettings settings, platform::ProcessJob job, platform::SpawnedProcess spawned,
              const boost::asio::any_io_executor& executor, std::optional<std::string> redaction);

  boost::asio::awaitable<EngineResult<void>> end_process();

  EngineSettings settings_;
  std::shared_ptr<PendingTable> pending_table_;
  std::shared_ptr<EventStream> events_;
  std::unique_ptr<RequestPath> request_path_;
  platform::ProcessJob job_;
  base::AsyncMutex child_lock_;
  std::optional<platform::ChildProcess> child_;  // only with child_lock_ held
  std::uint32_t process_id_;
  struct Readers;  // the handles of the two output-reader tasks
  std::unique_ptr<Readers> readers_;
};

}  // namespace kestrova::codex
