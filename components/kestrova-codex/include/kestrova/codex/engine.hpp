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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/agent/event_stream.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/codex/protocol_records.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/codex/turn_input.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/process_job.hpp"

namespace kestrova::codex {

// The launch settings a client keeps for its life.
struct EngineSettings {
  std::optional<std::string> model;
  std::string reasoning_effort;  // empty when none
  std::optional<nlohmann::json> model_catalog;
  bool fast_service_tier = false;
  // Present when the engine runs the tool host as its MCP server "kestrova".
  std::optional<ToolHostEntry> tool_host;
  // Present when threads run with full access, only in its execution
  // directory (which the launch made canonical), and only after its Python
  // and uv were proven to start inside the engine.
  std::optional<ManagedResearchEnvironment> research_environment;
  // The engine of a model-configuration test: ephemeral threads with the
  // probe tool.
  bool probe_mode = false;
  // The longest one request, or the writing of one answer to an engine
  // request, may take.
  Duration request_timeout = std::chrono::seconds(30);
  // How long shutdown waits for the process to exit, again after killing it,
  // and for the job to empty.
  Duration exit_grace = std::chrono::seconds(5);
  // How long a thread sample's withdrawal ("thread/sample/cancel") may take,
  // and how long the withdrawn sample's answer is still awaited (and dropped).
  Duration sample_cancel_deadline = std::chrono::seconds(2);
  Duration sample_grace = std::chrono::seconds(1);
  // The engine's home: the engine makes some of its own files there readable
  // for everyone at every start, which its initialization takes back.
  std::optional<std::filesystem::path> home;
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
  // The file creation mask of the engine and of everything it starts; absent:
  // the desktop's own (private) one.
  std::optional<unsigned> creation_mask;
};

inline constexpr const char* kProviderKeyVariable = "KESTROVA_PROVIDER_API_KEY";

// What a thread is started, resumed or forked with.
struct ThreadOptions {
  std::filesystem::path cwd;
  std::string base_instructions;
  // The host runtime context that every later turn of the thread carries;
  // may be empty.
  std::string runtime_context;
};

// The engine's answer to a thread start, resume or fork.
struct EngineThread {
  std::string thread_id;  // of a fork: the new thread
  std::string model;
  std::string model_provider;

  // Reads "/thread/id", "model" and "modelProvider" (strings), in that order;
  // InvalidResponse "missing thread ID", "missing effective model" or
  // "missing effective provider" for the first one that is not there.
  static EngineResult<EngineThread> from_result(const nlohmann::json& result);
};

// The agent engine as the rest of the program drives it. Every operation but
// events is a coroutine; its arguments are copied into it, except the
// cancellation notifier of thread_sample, which must outlive the call. The
// request operations fail with NotInitialized, sending nothing, before
// initialize has succeeded, and wait at most the engine's request timeout
// (command execution in command_exec.hpp has its own rules).
class AgentEngine {
 public:
  virtual ~AgentEngine() = default;

  // The handshake, once: "initialize", then the notification "initialized".
  // A failure leaves the engine uninitialised, so it may be tried again.
  virtual boost::asio::awaitable<EngineResult<EngineInfo>> initialize() = 0;
  // The "model/list" result as received (one page of at most 20).
  virtual boost::asio::awaitable<EngineResult<nlohmann::json>> model_list() = 0;
  // Every root must be an absolute path of an existing directory.
  virtual boost::asio::awaitable<EngineResult<void>> skills_extra_roots_set(
      std::vector<std::filesystem::path> roots) = 0;
  // The skills of one absolute working directory, reloaded by the engine.
  virtual boost::asio::awaitable<EngineResult<SkillCatalog>> skills_list(std::filesystem::path cwd) = 0;
  // Switches a skill of the directory's catalog on or off.
  virtual boost::asio::awaitable<EngineResult<void>> skills_config_write(std::filesystem::path cwd,
                                                                         std::filesystem::path skill_path,
                                                                         bool enabled) = 0;
  // Start, resume and fork record the resulting thread's working directory
  // and runtime context on this engine; turns need that record.
  virtual boost::asio::awaitable<EngineResult<EngineThread>> thread_start(ThreadOptions options) = 0;
  virtual boost::asio::awaitable<EngineResult<EngineThread>> thread_resume(std::string thread_id,
                                                                           ThreadOptions options) = 0;
  // The "thread/read" result with its turns, as received.
  virtual boost::asio::awaitable<EngineResult<nlohmann::json>> thread_read(std::string thread_id) = 0;
  virtual boost::asio::awaitable<EngineResult<EngineThread>> thread_fork(std::string thread_id,
                                                                         ThreadOptions options) = 0;
  // turn_start with one text input.
  virtual boost::asio::awaitable<EngineResult<EngineTurn>> send_text(std::string thread_id, std::string text) = 0;
  // One extra model reply on the thread, based on `expected_turn_id`, given
  // up (and withdrawn from the engine) when `cancel` is signalled.
  virtual boost::asio::awaitable<EngineResult<EngineSample>> thread_sample(std::string thread_id,
                                                                           std::string expected_turn_id,
                                                                           std::string prompt,
                                                                           base::Notify& cancel) = 0;
  // Takes the thread back to before `turn_id`.
  virtual boost::asio::awaitable<EngineResult<void>> thread_revert(std::string thread_id, std::string turn_id) = 0;
  // Starts a turn with the thread's runtime context and, in code mode, the
  // client tools the tool host really offers.
  virtual boost::asio::awaitable<EngineResult<EngineTurn>> turn_start(std::string thread_id,
                                                                      std::vector<TurnInput> input) = 0;
  virtual boost::asio::awaitable<EngineResult<void>> turn_interrupt(std::string thread_id, std::string turn_id) = 0;
  // Adds input to the running turn, which must be `expected_turn_id`.
  virtual boost::asio::awaitable<EngineResult<void>> turn_steer(std::string thread_id, std::string expected_turn_id,
                                                                std::string client_user_message_id,
                                                                std::vector<TurnInput> input) = 0;
  // Answer an engine request, once; ServerRequestGone when it is no longer
  // outstanding. They work before initialize too.
  virtual boost::asio::awaitable<EngineResult<void>> respond_server_request(RequestId id, nlohmann::json result) = 0;
  virtual boost::asio::awaitable<EngineResult<void>> reject_server_request(RequestId id) = 0;
  // A new subscriber of every event published from now on. Cannot fail.
  virtual std::shared_ptr<agent::EventSubscriber> events() = 0;
  // Closes the engine's input, waits for the process (killing it after the
  // grace time), ends the job and fails whatever still waits.
  virtual boost::asio::awaitable<EngineResult<void>> shutdown() = 0;
};

// What a client remembers of the threads started, resumed or forked on it,
// by engine thread id; never pruned, a later record replaces an earlier one.
// Each map is guarded by its own mutex, held for one lookup or insertion only
// and never together with the other.
class ThreadTables {
 public:
  void record(const std::string& thread_id, const std::filesystem::path& cwd, const std::string& runtime_context);
  std::optional<std::filesystem::path> workspace(const std::string& thread_id);
  std::optional<std::string> runtime_context(const std::string& thread_id);

 private:
  std::mutex workspace_mutex_;
  std::map<std::string, std::filesystem::path> workspaces_;
  std::mutex context_mutex_;
  std::map<std::string, std::string> runtime_contexts_;
};

class CodexEngine : public AgentEngine {
 public:
  // Starts the engine in a job of its own with three pipes and starts both
  // output readers on `executor`. Not yet initialised.
  static EngineResult<std::shared_ptr<CodexEngine>> start(const boost::asio::any_io_executor& executor,
                                                          EngineCommand command, EngineSettings settings);
  ~CodexEngine() override;

  boost::asio::awaitable<EngineResult<EngineInfo>> initialize() override;
  boost::asio::awaitable<EngineResult<nlohmann::json>> model_list() override;
  boost::asio::awaitable<EngineResult<void>> skills_extra_roots_set(std::vector<std::filesystem::path> roots) override;
  boost::asio::awaitable<EngineResult<SkillCatalog>> skills_list(std::filesystem::path cwd) override;
  boost::asio::awaitable<EngineResult<void>> skills_config_write(std::filesystem::path cwd,
                                                                 std::filesystem::path skill_path,
                                                                 bool enabled) override;
  boost::asio::awaitable<EngineResult<EngineThread>> thread_start(ThreadOptions options) override;
  boost::asio::awaitable<EngineResult<EngineThread>> thread_resume(std::string thread_id,
                                                                   ThreadOptions options) override;
  boost::asio::awaitable<EngineResult<nlohmann::json>> thread_read(std::string thread_id) override;
  boost::asio::awaitable<EngineResult<EngineThread>> thread_fork(std::string thread_id, ThreadOptions options) override;
  boost::asio::awaitable<EngineResult<EngineTurn>> send_text(std::string thread_id, std::string text) override;
  boost::asio::awaitable<EngineResult<EngineSample>> thread_sample(std::string thread_id, std::string expected_turn_id,
                                                                   std::string prompt, base::Notify& cancel) override;
  boost::asio::awaitable<EngineResult<void>> thread_revert(std::string thread_id, std::string turn_id) override;
  boost::asio::awaitable<EngineResult<EngineTurn>> turn_start(std::string thread_id,
                                                              std::vector<TurnInput> input) override;
  boost::asio::awaitable<EngineResult<void>> turn_interrupt(std::string thread_id, std::string turn_id) override;
  boost::asio::awaitable<EngineResult<void>> turn_steer(std::string thread_id, std::string expected_turn_id,
                                                        std::string client_user_message_id,
                                                        std::vector<TurnInput> input) override;
  boost::asio::awaitable<EngineResult<void>> respond_server_request(RequestId id, nlohmann::json result) override;
  boost::asio::awaitable<EngineResult<void>> reject_server_request(RequestId id) override;
  std::shared_ptr<agent::EventSubscriber> events() override;
  boost::asio::awaitable<EngineResult<void>> shutdown() override;

  // The thread parameters of start, resume and fork: read-only without a
  // research environment; with one, full access in its execution directory
  // only (Config "会话目录与执行权限目录不一致" for a cwd whose canonical
  // form lies elsewhere, Transport when it cannot be resolved).
  EngineResult<nlohmann::json> thread_params(const ThreadOptions& options) const;

  const EngineSettings& settings() const { return settings_; }
  RequestPath& request_path() { return *request_path_; }
  ThreadTables& thread_tables() { return thread_tables_; }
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
  ThreadTables thread_tables_;
  platform::ProcessJob job_;
  base::AsyncMutex child_lock_;
  std::optional<platform::ChildProcess> child_;  // only with child_lock_ held
  std::uint32_t process_id_;
  struct Readers;  // the handles of the two output-reader tasks
  std::unique_ptr<Readers> readers_;
};

}  // namespace kestrova::codex
