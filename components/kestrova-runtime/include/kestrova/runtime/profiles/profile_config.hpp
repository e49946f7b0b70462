#pragma once

#include <atomic>
#include <expected>

// What a profile runtime is opened with: its directories and settings, the
// provider catalog as loaded at start-up, the account client whose namespace
// names an account's scope, and the table of functions through which the
// runtime and the services below the ones that own an entry call upward.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_profile.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/research_build_error.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"

namespace kestrova::core {
class Store;
}

namespace kestrova::runtime {

class ProfileRuntime;

// The start-up model configuration: the model, the service address and the
// reasoning effort, in that order (the three texts its identity is made of).
struct StartupModelSettings {
  std::string model;
  std::string base_url;
  std::string reasoning_effort;
  std::string api_key = {};  // the start-up provider's key; redacted from every text that leaves
  bool operator==(const StartupModelSettings&) const = default;
};

// The parameters of opening one profile; a value, copied and never shared.
struct ProfileConfig {
  std::string scope_key;
  // In the template of RuntimeProfiles: the data root. In an opened profile:
  // the folder of its conversation database.
  std::filesystem::path profile_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path log_dir;
  std::filesystem::path temp_dir;
  // What every profile of the machine shares (execution-environment record,
  // product skills, device settings); absent: profile_dir serves, and the
  // general settings live in the database.
  std::optional<std::filesystem::path> device_root;
  std::optional<StartupModelSettings> startup_model;
  std::optional<std::string> model_setup_notice;
  // Present only for accounts; enables the execution environment.
  std::optional<std::filesystem::path> account_tool_path;
  std::optional<std::filesystem::path> managed_tool_path;
  std::optional<std::filesystem::path> managed_tool_companion_path;
  std::optional<std::filesystem::path> private_git_path;
  std::optional<std::filesystem::path> research_source_path;
  // The engine program and the managed Python that later services launch.
  std::filesystem::path engine_program;
  std::optional<std::filesystem::path> managed_python;

  // Model configurations: the data root's instance id, which names the
  // stored model credentials of this data root (with the scope as the profile
  // text). While it is empty, saving a key is refused.
  std::string credential_namespace;
  // The tool host program a turn's engine starts as its research tools.
  std::filesystem::path tool_host_program;

  bool operator==(const ProfileConfig&) const = default;
};

// The provider catalog loaded at start-up: the providers, or the text of the
// load failure; an optional notice; a flag this subsystem only carries.
struct ProviderCatalog {
  std::variant<std::vector<nlohmann::json>, std::string> providers;
  std::optional<std::string> notice;
  bool flag = false;

  bool failed() const { return std::holds_alternative<std::string>(providers); }
};

// The account service client as the profiles see it: the text of its account
// namespace and a copy for the web-search service.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual std::string account_namespace() const = 0;
  virtual std::shared_ptr<AccountClient> clone() const = 0;
  // One web search request (web_search::request of the account module): the
  // reply value, or the account error's message. `abort` set ends the
  // transfer at once. Blocking. A client without the account service
  // answers "搜索服务尚未配置。".
  virtual std::expected<nlohmann::json, std::string> search_request_blocking(
      std::string_view path, const nlohmann::json& body, const std::atomic<bool>& abort) const;
};

inline constexpr std::string_view kNoSearchService = "搜索服务尚未配置。";

inline std::expected<nlohmann::json, std::string> AccountClient::search_request_blocking(
    std::string_view, const nlohmann::json&, const std::atomic<bool>&) const {
  return std::unexpected(std::string(kNoSearchService));
}

inline constexpr std::string_view kLocalDataMissing = "行情数据服务尚未就绪";

// The market data service as admission and the research data see it. The
// reads besides check_ready take no lock of the service. An implementation
// that only admits (a test's) keeps the defaults: signed out, generation 0,
// no store.
class DataReadiness {
 public:
  virtual ~DataReadiness() = default;
  virtual core::TextResult<> check_ready() = 0;
  // The job generation: moves on whenever the service's job is reset (at
  // start-up and on every profile switch).
  virtual std::uint64_t generation() const { return 0; }
  // The signed-in switch: on while an account is signed in.
  virtual bool signed_in() const { return false; }
  // The root of the local market-data store (the recorded location), or the
  // location reader's text. Blocking.
  virtual core::TextResult<std::filesystem::path> market_root() const {
    return std::unexpected(std::string(kLocalDataMissing));
  }
  // The selection the local index at `root` records under the service's
  // selection key ({"id", "plan"}), none without one (data_index::build).
  // Blocking.
  virtual core::TextResult<std::optional<nlohmann::json>> current_selection(const std::filesystem::path&) const {
    return std::unexpected(std::string(kLocalDataMissing));
  }
};

// A task the runtime started (a turn, an environment check, a shutdown). The
// handle is shared: copies name one task. Dropping it leaves the task running.
// A handle without a task counts as finished.
class RuntimeTask {
 public:
  struct State;  // defined in profile_runtime_async.hpp
  explicit RuntimeTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool is_finished() const;
  void abort();
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A running model gateway (gateway/provider_gateway.hpp) as the services
// below the gateway see it. Dropping the last holder releases the gateway.
class ModelGateway {
 public:
  virtual ~ModelGateway() = default;
  // "http://127.0.0.1:<port>/v1"
  virtual const std::string& base_url() const = 0;
  // The engine's provider key for this gateway.
  virtual const std::string& access_token() const = 0;
  // The loopback port it listens on.
  virtual std::uint16_t port() const = 0;
  // The record of the last failure reply; none after an accepted request.
  virtual std::optional<std::string> last_error() const = 0;
  // The last failure's text when the gateway refused the request itself.
  virtual std::optional<std::string> last_refusal() const = 0;
  // Releases the gateway now; the failure records stay readable.
  virtual void release() = 0;
  // From now on exactly one more request is admitted (a prediction).
  virtual void arm_single_shot() = 0;
};

// What the engine of a turn or a fork is told about its model, and the
// gateway behind it. Both are absent exactly when no model is selected and
// the runtime has no start-up model.
struct ModelConnection {
  std::optional<codex::ModelSetup> settings;
  std::unique_ptr<ModelGateway> gateway;
};

// What a model probe's gateway serves: one configuration with its stored
// credential, for at most `request_limit` requests.
struct GatewayRequest {
  core::ModelConfig config;
  base::SecretText credential;
  std::uint64_t request_limit = 0;
  // A certificate authority trusted besides the system's roots.
  std::optional<std::filesystem::path> ca_file;
};

// The calls of the runtime, and of the services below the one that owns an
// entry, into the services built above them; filled where the program is
// assembled (turn/runtime_functions.hpp) and by tests. Every entry is required:
// an empty entry answers its owner's text (below) instead of doing anything.
// What the reconciliation of the stored provider connections with the catalog found, by provider
// name in catalog order: connections whose address or protocol changed (`moved`) and connections
// whose configurations do not share one credential (`mixed`). Both are left as they were; every
// other connection that needed it was saved anew.
inline constexpr std::string_view kMixedConnectionKeys = "供应商凭据归属不一致，保留原连接；请重新连接此供应商";

struct ConnectionReport {
  std::vector<std::string> moved;
  std::vector<std::string> mixed;

  bool operator==(const ConnectionReport&) const = default;
};

struct RuntimeFunctions {
  // None when engine work may start, else the refusal.
  std::function<std::optional<std::string>(ProfileRuntime&)> busy_reason;
  // A copy of the text with secrets replaced.
  std::function<std::string(ProfileRuntime&, std::string_view)> redact_secrets;
  // Deletes credentials no model version references; outcome ignored.
  std::function<void(ProfileRuntime&)> purge_orphan_credentials;
  // The stored connections brought in line with the catalog, and what was left as it was.
  std::function<core::TextResult<ConnectionReport>(core::Store&, const std::vector<nlohmann::json>&)>
      reconcile_credentials;
  // Starts the task that runs a queued turn to its end.
  std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>, core::Run)> run_queued_turn;
  // Starts the environment probe; the task ends by calling
  // environment::record_probe_outcome with its result.
  std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>)> environment_probe;
  // Starts the shutdown sequence of a runtime taken out of use.
  std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>)> shutdown_runtime;
  // Tells a running composer prediction to cancel; the task ends when it has
  // finished.
  std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>)> cancel_running;
  // Asks an active run to stop (it becomes cancelling).
  std::function<core::TextResult<>(std::shared_ptr<ProfileRuntime>, std::string_view run_id)> stop_active_run;
  // The engine data folder of an engine-bound thread.
  std::function<core::TextResult<std::filesystem::path>(ProfileRuntime&, std::string_view thread_id)>
      thread_agent_dir;
  // The working folder of a thread (thread_forks::thread_directories).
  std::function<core::TextResult<std::filesystem::path>(ProfileRuntime&, std::string_view thread_id)>
      thread_directories;
  // The folder a run's turn works in (continuation::turn_directory).
  std::function<core::TextResult<std::filesystem::path>(ProfileRuntime&, const core::Run&)> turn_directory;
  // Opens the model connection of a turn for a selection, none meaning the
  // start-up model (provider_startup::start_model_connection).
  std::function<base::Awaitable<core::TextResult<ModelConnection>>(std::shared_ptr<ProfileRuntime>,
                                                                   std::optional<core::ModelSelection>)>
      start_model_connection;
  // Starts a model probe's gateway (provider_startup::start_gateway).
  std::function<core::TextResult<std::unique_ptr<ModelGateway>>(ProfileRuntime&, GatewayRequest)> start_gateway;
  // One operation of the research service, its JSON reply or the service's
  // text (research_execution::execute). Blocking.
  std::function<core::TextResult<nlohmann::json>(ProfileRuntime&, std::string_view operation, const nlohmann::json& args)>
      research_execute;
  // Runs the checks of the research candidate at the source folder, its
  // tools' output appended to the log; answers its front-end build
  // directory (research_checks::run_candidate_checks).
  std::function<base::Awaitable<BuildResult<std::filesystem::path>>(
      std::shared_ptr<ProfileRuntime>, std::filesystem::path source, std::filesystem::path log)>
      run_candidate_checks;
  // Records the origin of an activated candidate in the project's review
  // store, then settles its queue entry "ready" (studio_origin::record_origin).
  std::function<core::TextResult<ActivationOutcome>(ProfileRuntime&, QueuedResearchActivation)> record_origin;
  // The folder of the pending review of the call's run, none when it has
  // none (studio_context::pending_source_for).
  std::function<core::TextResult<std::optional<std::filesystem::path>>(ProfileRuntime&, const AgentCallContext&)>
      pending_source_for;
  // Gets the work area of a run's thread ready and answers its work record,
  // an object with project, results and base_commit
  // (studio_work::load_work_for_run).
  std::function<core::TextResult<nlohmann::json>(ProfileRuntime&, std::string_view run_id)> load_work_for_run;
  // The studio's retention pass over the profile's research state, at the
  // given time (studio_retention::apply_retention). Takes the studio work
  // lock itself.
  std::function<core::TextResult<>(ProfileRuntime&, int64_t now_ms)> apply_retention;
  // Before a run's turn: prunes its thread's research session
  // (studio_work::prune_sessions_now). Blocking.
  std::function<core::TextResult<>(ProfileRuntime&, const core::Run&)> prune_sessions_now;
  // When a run's turn has ended: clears its research session's active mark
  // (studio_work::touch_session). Blocking.
  std::function<core::TextResult<>(ProfileRuntime&, const core::Run&)> touch_session;
  // The research operations plane: the run's tool request (the value of the
  // wire request's "research" key) answered with a value or an error text
  // (research_tools::call). Blocking.
  std::function<core::TextResult<nlohmann::json>(std::shared_ptr<ProfileRuntime>, std::string_view run_id,
                                                 const nlohmann::json& research)>
      research_tool_call;
  // The market-data paragraph of a turn's instructions, empty without the
  // market data service (research_data::prompt_section).
  std::function<std::string(ProfileRuntime&)> research_prompt_section;
  // Whether a message may start engine work now (followups::check_can_send).
  std::function<core::TextResult<>(ProfileRuntime&)> check_can_send;
  // The model profile a request's run is stored and executed with
  // (submission::resolve_profile).
  std::function<core::TextResult<core::ModelProfile>(ProfileRuntime&, const core::ComposerRequest&)>
      resolve_profile;
  // Whether any terminal of the runtime is running a command, as the
  // research update's queue asks it (terminals::any_busy; a failed check
  // counts as busy). A shell waiting at its prompt is not.
  std::function<base::Awaitable<bool>(ProfileRuntime&)> terminals_busy;
};

inline constexpr std::string_view kBusyReasonMissing = "模型测试与维护状态服务尚未就绪，请稍后重试";
inline constexpr std::string_view kRedactionMissing = "密钥清除服务尚未就绪，消息未发送";
inline constexpr std::string_view kPurgeMissing = "凭据清理服务尚未就绪，未清理孤立凭据";
inline constexpr std::string_view kReconcileMissing = "服务连接核对功能尚未就绪";
inline constexpr std::string_view kTurnRunnerMissing = "对话执行服务尚未就绪，草稿已保留";
inline constexpr std::string_view kProbeMissing = "执行环境检查服务尚未就绪";
inline constexpr std::string_view kShutdownMissing = "运行时关闭服务尚未就绪，未停止后台服务";
inline constexpr std::string_view kCancelPredictionMissing = "消息预测服务尚未就绪，未能停止正在进行的预测";
inline constexpr std::string_view kStopRunMissing = "对话停止服务尚未就绪，未能停止执行";
inline constexpr std::string_view kThreadAgentDirMissing = "会话引擎目录服务尚未就绪，无法定位会话的记忆目录";
inline constexpr std::string_view kThreadDirectoriesMissing = "对话工作目录服务尚未就绪，无法定位对话的工作目录";
inline constexpr std::string_view kTurnDirectoryMissing = "对话工作目录服务尚未就绪，无法确定本轮的工作目录";
inline constexpr std::string_view kRecordOriginMissing = "研究来源记录服务尚未就绪";
inline constexpr std::string_view kPendingSourceMissing = "待整合源码服务尚未就绪";
inline constexpr std::string_view kGatewayMissing = "本地模型连接服务尚未就绪，无法启动模型网关";
inline constexpr std::string_view kLoadWorkMissing = "研究工作区服务尚未就绪";
inline constexpr std::string_view kRetentionMissing = "研究保留清理服务尚未就绪，未清理研究工作区";
inline constexpr std::string_view kCandidateChecksMissing = "研究候选检查服务尚未就绪，候选未激活";
inline constexpr std::string_view kPruneSessionsMissing = "研究会话整理服务尚未就绪，本轮未开始";
inline constexpr std::string_view kTouchSessionMissing = "研究会话记录服务尚未就绪";
inline constexpr std::string_view kResearchPromptMissing = "研究数据说明尚未就绪";
inline constexpr std::string_view kSendCheckMissing = "消息发送检查服务尚未就绪，未开始修复";
inline constexpr std::string_view kResolveProfileMissing = "模型选择服务尚未就绪，未开始修复";
inline constexpr std::string_view kTerminalsActiveMissing = "终端状态服务尚未就绪，未开始安装更新";

}  // namespace kestrova::runtime
