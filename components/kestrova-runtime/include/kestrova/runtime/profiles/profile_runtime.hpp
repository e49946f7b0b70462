#pragma once

// One opened profile: the conversation database of the guest or of an
// account, with the in-memory state every service of that profile shares.
// Shared by reference counting; it lives as long as its last holder (a lease,
// a task, an update guard).
//
// Lock order: the repair lock, the studio work lock (studio_lock.hpp), the
// execution gate, then the environment record, then the store, which is
// always innermost. None is held across a suspension point.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/core/lib.hpp"
#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/core/ui_state.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/known_secrets.hpp"
#include "kestrova/runtime/profiles/model_test_record.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/studio_lock.hpp"

namespace kestrova::base {
class Notify;
}  // namespace kestrova::base

namespace kestrova::core {
struct ProjectRepository;
}  // namespace kestrova::core

namespace kestrova::codex {
class AgentEngine;
class CodexEngine;
struct LaunchContext;
}  // namespace kestrova::codex

namespace kestrova::runtime {

namespace account_model {
class HostedModelAccount;
}

using core::TextResult;

class ResearchService;

// The engine of a thread's last turn, kept with its model gateway for one
// predicted message. Dropping it drops the engine client and the gateway
// (which stops serving) without asking the engine to shut down.
struct PredictionSource {
  std::string thread_id;
  // The turn execution's launch context, released with the engine; not read
  // by the predictions.
  std::shared_ptr<const void> launch_context;
  std::shared_ptr<ModelGateway> gateway;  // may be empty
  std::shared_ptr<codex::AgentEngine> engine;
  // Turn continuation: a second lease of the run's directory, which the kept
  // engine may still work in after the continuation let go of its own.
  std::shared_ptr<core::CacheLease> run_directory = {};
};

inline constexpr std::string_view kSendClosing = "应用正在关闭，请稍后重试";
inline constexpr std::string_view kSendEnvironmentNotReady = "执行环境尚未就绪，草稿已保留，请重新检查";
inline constexpr std::string_view kSendNoModel = "模型尚未配置，历史记录仍可查看";
inline constexpr std::string_view kConnectionsChangedText =
    " 的服务地址或协议已变更，原连接已保留；请更新连接以使用新入口。";
inline constexpr std::string_view kLaunchContextMissing = "引擎启动服务尚未就绪，无法启动引擎";
inline constexpr std::string_view kNoManagedGit = "缺少受管 Git，请修复安装";
inline constexpr std::string_view kPoisonedGate = "poisoned lock: another task failed inside";

// The start-up model a run is sent with; `key` is the SHA-256 (64 lowercase
// hex) of model "|" base_url "|" reasoning_effort.
struct StartupModelIdentity {
  std::string model;
  std::string owner;  // "kestrova"
  std::string base_url;
  std::string reasoning_effort;
  std::string key;
  bool operator==(const StartupModelIdentity&) const = default;
};

// The catalog a runtime works with, after the reconciliation at open.
struct CatalogState {
  std::variant<std::vector<nlohmann::json>, std::string> catalog;
  std::optional<std::string> notice;
  bool flag = false;
};

// The list of task handles of turns and environment checks. Work that must
// not overlap a turn holds the gate while it decides and starts its task.
// A holder that leaves by an exception poisons the gate.
class ExecutionGate {
 public:
  class Lock {
   public:
    Lock(Lock&&) noexcept;
    Lock& operator=(Lock&&) = delete;
    ~Lock();
    // Whether a task of the list has not finished.
    bool any_running() const;
    // Prunes finished handles, then keeps `task`.
    void add(RuntimeTask task);
    const std::vector<RuntimeTask>& tasks() const;
    // The whole list, leaving it empty.
    std::vector<RuntimeTask> take_tasks();

   private:
    friend class ExecutionGate;
    Lock(ExecutionGate& gate, std::unique_lock<std::mutex> lock);
    ExecutionGate* gate_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  Lock lock();
  // None while another holder has it.
  std::optional<Lock> try_lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::vector<RuntimeTask> tasks_;
  std::atomic<bool> poisoned_{false};
};

struct TerminalRegistry;

// One fuzzy file search session: its engine, the task that forwards its
// results, and the removal of its temporary folder.
struct PathSearchSession {
  std::shared_ptr<codex::CodexEngine> engine;
  std::optional<RuntimeTask> forwarding;
  std::function<TextResult<>()> cleanup;
  // True once nobody can see the session's results any more (path_search).
  std::function<bool()> lost;
};

// The slots of the services built above the runtime, in the shape the
// shutdown works on. Each stays empty until its owner fills it; an empty slot
// makes its shutdown step do nothing. Every mutex is held only to take, list
// or clear.
struct ServiceSlots {
  // The archive purge worker: its wake-up and its task.
  std::mutex purge_mutex;
  std::function<void()> purge_wake;
  std::optional<RuntimeTask> purge_task;
  // The studio work lock: one research-project operation of the profile at a
  // time (studio_work.hpp). The repair lock: one read-then-rewrite of a
  // failure record at a time; taken before the studio work lock, never while
  // it is held.
  StudioLock studio_work_lock{lock_order::Rank::studio_work};
  StudioLock repair_lock{lock_order::Rank::repair};
  // Path-search sessions by id.
  std::mutex path_search_mutex;
  std::map<std::string, PathSearchSession> path_search_sessions;
  // Running thread-title tasks.
  std::mutex title_mutex;
  std::vector<RuntimeTask> title_tasks;
  // The model test: the cancel of its current or last record, and its task.
  std::mutex model_test_mutex;
  std::function<void()> model_test_cancel;
  std::mutex model_test_task_mutex;
  std::optional<RuntimeTask> model_test_task;
  // Held across a whole start or stop of the research service (its
  // environment, library runs and announcement wait), never while it serves;
  // taken after the studio work, before research_mutex.
  std::mutex research_start_mutex;
  // The research service's stop; research_mutex guards it and the pointer
  // below, and is held only to read or replace them.
  std::mutex research_mutex;
  std::function<void()> research_service_stop;
  // The running research service, empty while it is stopped (research_service.hpp).
  std::shared_ptr<ResearchService> research_service;
  // Cache directories held for as long as the runtime lives (the research
  // environments handed out by research_environment::ensure_environment), by
  // the path they were handed out for; an entry stays until it is replaced.
  std::mutex held_cache_mutex;
  std::map<std::filesystem::path, core::CacheLease> held_cache_directories;
};

// The follow-up notifier of a new runtime (conversation/followups.hpp wakes
// and waits on it).
std::shared_ptr<base::Notify> make_followup_notifier();

// The pending presentations of a new runtime (profiles/presentation_queue.hpp).
struct PresentationQueue;
std::shared_ptr<PresentationQueue> make_presentation_queue();

class ProfileRuntime : public std::enable_shared_from_this<ProfileRuntime> {
 public:
  // The open sequence. Any failure answers its text and drops what was made
  // (the store is closed again).
  static TextResult<std::shared_ptr<ProfileRuntime>> open(ProfileConfig config, ProviderCatalog catalog,
                                                          RuntimeFunctions functions);
  ~ProfileRuntime();
  ProfileRuntime(const ProfileRuntime&) = delete;
  ProfileRuntime& operator=(const ProfileRuntime&) = delete;

  const std::string& instance_id() const { return instance_id_; }
  const ProfileConfig& config() const { return config_; }
  const RuntimeFunctions& functions() const { return functions_; }
  const std::optional<StartupModelIdentity>& startup_model() const { return startup_model_; }
  const std::optional<core::CacheLease>& managed_tools() const { return managed_tools_; }

  // Sends the current store revision to the subscribers, in commit order.
  // A revision that cannot be read is dropped silently.
  void publish_revision();

  // The body of the `send` command: the queued run of `request`.
  TextResult<core::Run> send(core::ComposerRequest request);

  // The configured notice while no model configuration exists.
  std::optional<std::string> model_setup_notice();

  // Runs `work` with the conversation store, under the store mutex.
  template <class F>
  auto with_store(F&& work) {
    lock_order::Scope order(lock_order::Rank::store, &store_mutex_);
    std::lock_guard lock(store_mutex_);
    return std::forward<F>(work)(store_);
  }

  CatalogState catalog_state() const;

  bool closing() const { return closing_.load(); }
  void set_closing() { closing_.store(true); }

  ExecutionGate& execution_gate() { return gate_; }

  // The environment record and its mutex (taken after the gate, before the store).
  std::mutex& environment_mutex() { return environment_mutex_; }
  ExecutionEnvironmentRecord& environment_record() { return environment_; }

  // The research environment lock, held across a whole preparation of a
  // research package's Python environment (research_environment.hpp). Taken
  // after the studio work and the research service's slot, before
  // slots().held_cache_mutex.
  std::mutex& research_environment_mutex() { return research_environment_mutex_; }
  // The research search lock, held across a whole refresh and query of the
  // research search index (research_search.hpp); taken before the research
  // service's locks.
  std::mutex& research_search_mutex() { return research_search_mutex_; }
  // The activation lock, held across one whole activation request of the
  // agent (research_activation::request_activation), git commands included;
  // taken before the research check gate and the studio work lock, never
  // together with the store lock.
  std::mutex& activation_mutex() { return activation_mutex_; }
  // Set by the studio for the length of one of its activation passes; while
  // it is set, environments are prepared offline.
  std::atomic<bool>& studio_activation() { return studio_activation_; }
  // The closing flag itself, for the waits that it cancels.
  const std::atomic<bool>& closing_flag() const { return closing_; }

  // The account's project repository: the configured managed git
  // (project_git::git_binary) and "repository.git" of the research folder,
  // created bare on the branch "account" when it has no HEAD yet. Without a
  // configured git kNoManagedGit, before anything on disk is touched.
  TextResult<core::ProjectRepository> managed_git() const;

  // The research-data slot, which only the market data service fills; its
  // reader is the market-data admission (data_admission.hpp), which holds
  // the mutex throughout its check.
  void set_research_data(std::shared_ptr<DataReadiness> service);
  std::mutex& research_data_mutex() { return research_data_mutex_; }
  const std::shared_ptr<DataReadiness>& research_data() const { return research_data_; }
  // Whether the slot is filled, tested under its mutex.
  bool has_research_data() const;

  // The account client of the web-search service (accounts only).
  void install_web_search(std::shared_ptr<AccountClient> client);
  std::shared_ptr<AccountClient> web_search_client() const;

  // The credential texts the profile stores, read when the runtime opens,
  // and every one its saves and model connections have used since.
  KnownSecrets& known_secrets() { return known_secrets_; }
  // Adds every credential the profile's model versions reference (the open
  // calls it; the credential store is read, so never on a coroutine thread).
  void load_known_secrets();

  struct Revisions;  // the broadcast, defined in profile_runtime_async.hpp
  Revisions& revisions() { return *revisions_; }
  // The research check gate and the request folders whose check still runs
  // (profile_runtime_async.hpp).
  struct ResearchChecks;
  ResearchChecks& research_checks() { return *research_checks_; }

  // The per-run reconnect progress texts and pending recoveries, in memory
  // only. Take the progress table before the recovery table, never with the
  // store mutex.
  std::mutex& reconnect_mutex() { return reconnect_mutex_; }
  std::map<std::string, std::string>& reconnect_progress() { return reconnect_progress_; }
  std::mutex& recovery_mutex() { return recovery_mutex_; }
  std::map<std::string, core::RunRecovery>& recoveries() { return recoveries_; }

  // True exactly while a memory maintenance guard exists.
  std::atomic<bool>& memory_maintenance() { return memory_maintenance_; }

  // How the runtime's services launch engines (executor, workers, the
  // program's environment); set where the program is assembled. Without
  // one, launching answers kLaunchContextMissing.
  void set_launch_context(std::shared_ptr<const codex::LaunchContext> context);
  std::shared_ptr<const codex::LaunchContext> launch_context() const;

  // The open terminals (terminals.hpp).
  TerminalRegistry& terminals() { return *terminals_; }

  ServiceSlots& slots() { return slots_; }

  // Model probe: the test record under the test mutex, and the handle of the
  // running test task under the task mutex (test mutex first). Both mutexes
  // and the handle are the service slots' ones the shutdown reads; whoever
  // replaces the record points slots().model_test_cancel at its notifier.
  std::mutex& model_test_mutex() { return slots_.model_test_mutex; }
  std::optional<ModelTestRecord>& model_test_record() { return model_test_record_; }
  std::mutex& model_test_task_mutex() { return slots_.model_test_task_mutex; }
  std::optional<RuntimeTask>& model_test_task() { return slots_.model_test_task; }

  // Message predictions (models/message_predictions.hpp): the kept sources
  // in the order they were added, and the running prediction with the lock
  // it holds (defined in profile_runtime_async.hpp).
  struct Predictions;
  std::mutex& prediction_sources_mutex() { return prediction_sources_mutex_; }
  std::vector<PredictionSource>& prediction_sources() { return prediction_sources_; }
  Predictions& predictions() { return *predictions_; }

  // Presentations: the pending queue behind its own mutex (profiles/presentation_queue.hpp).
  PresentationQueue& presentations() { return *presentations_; }

  // Provider start-up: the hosted model service's view of the signed-in
  // account, which the sign-in sets and the sign-out clears; empty while
  // nobody is signed in. The lock is held only to copy or replace it.
  void set_hosted_account(std::shared_ptr<account_model::HostedModelAccount> account) {
    std::lock_guard lock(hosted_account_mutex_);
    hosted_account_ = std::move(account);
  }
  std::shared_ptr<account_model::HostedModelAccount> hosted_account() const {
    std::lock_guard lock(hosted_account_mutex_);
    return hosted_account_;
  }
  // Follow-ups, goals and questions: the notifier that running turns and
  // waiting continuations wait on; every follow-up, goal or answer change
  // wakes it (conversation/followups.hpp, wake_waiters).
  base::Notify& followup_notifier() { return *followup_notifier_; }

  // Provider catalog (gateway/provider_catalog.hpp): a refreshed catalog
  // replaces the whole state, seen by readers wholly before or after.
  void replace_catalog_state(CatalogState state) {
    std::lock_guard lock(catalog_mutex_);
    catalog_ = std::move(state);
  }

  // Turn continuation: the runs whose current recovery wait was told to
  // retry now, under recovery_mutex().
  std::map<std::string, bool>& recovery_retries() { return recovery_retries_; }

 private:
  ProfileRuntime(ProfileConfig config, RuntimeFunctions functions, core::Store store);

  std::string instance_id_;
  ProfileConfig config_;
  RuntimeFunctions functions_;
  std::optional<core::CacheLease> managed_tools_;
  std::optional<StartupModelIdentity> startup_model_;
  std::unique_ptr<Revisions> revisions_;
  std::unique_ptr<ResearchChecks> research_checks_;
  std::mutex store_mutex_;
  core::Store store_;
  mutable std::mutex catalog_mutex_;
  CatalogState catalog_;
  ExecutionGate gate_;
  std::mutex environment_mutex_;
  ExecutionEnvironmentRecord environment_;
  std::atomic<bool> closing_{false};
  std::mutex research_environment_mutex_;
  std::atomic<bool> studio_activation_{false};
  mutable std::mutex research_data_mutex_;
  std::mutex research_search_mutex_;
  std::mutex activation_mutex_;
  std::shared_ptr<DataReadiness> research_data_;
  mutable std::mutex web_search_mutex_;
  std::shared_ptr<AccountClient> web_search_;
  std::mutex reconnect_mutex_;
  std::map<std::string, std::string> reconnect_progress_;
  std::mutex recovery_mutex_;
  std::map<std::string, core::RunRecovery> recoveries_;
  std::atomic<bool> memory_maintenance_{false};
  mutable std::mutex launch_mutex_;
  std::shared_ptr<const codex::LaunchContext> launch_context_;
  std::shared_ptr<TerminalRegistry> terminals_;
  ServiceSlots slots_;
  KnownSecrets known_secrets_;
  // Model probe.
  std::optional<ModelTestRecord> model_test_record_;
  // Follow-ups, goals and questions.
  std::shared_ptr<base::Notify> followup_notifier_ = make_followup_notifier();
  // Message predictions.
  std::mutex prediction_sources_mutex_;
  std::vector<PredictionSource> prediction_sources_;
  std::shared_ptr<Predictions> predictions_;
  // Presentations.
  std::shared_ptr<PresentationQueue> presentations_ = make_presentation_queue();
  // Provider start-up.
  mutable std::mutex hosted_account_mutex_;
  std::shared_ptr<account_model::HostedModelAccount> hosted_account_;
  // Turn continuation.
  std::map<std::string, bool> recovery_retries_;
};

// The start-up model identity of a configuration; absent without one.
std::optional<StartupModelIdentity> startup_model_identity(const ProfileConfig& config);

// The non-ephemeral cache directory of the managed tools under cache_dir's
// "tools", owned by the SHA-256 of the tool paths and versions; absent
// without a managed tool.
TextResult<std::optional<core::CacheLease>> managed_tools_directory(const ProfileConfig& config);

// The identity text hashed by managed_tools_directory.
std::string managed_tools_identity(const ProfileConfig& config);

// What refuses new engine work for a message (a send, a submission, a
// follow-up), the first failure winning: the table's busy reason
// (kBusyReasonMissing without the entry), the closing flag, the market-data
// admission, and the execution environment while it is "checking" or
// "failed". The send asks the closing flag before the admission, the others
// after it; each names its own refusals. The caller holds the execution gate.
struct SendRefusals {
  std::string_view closing;      // while the runtime closes
  std::string_view environment;  // while the environment is checking or failed
  bool closing_before_admission = false;
};
TextResult<> check_send_ready(ProfileRuntime& runtime, const SendRefusals& refusals);

namespace ui_state {
TextResult<std::map<std::string, std::string>> get(ProfileRuntime& runtime);
TextResult<> set(ProfileRuntime& runtime, const core::UiStateChanges& changes);
}  // namespace ui_state

// The run's short directory under temp_dir's "runs", resolved only.
TextResult<std::filesystem::path> run_directory(ProfileRuntime& runtime, std::string_view run_id);
// The same directory, created as an ephemeral cache directory owned by the
// run. The lease keeps it: an ephemeral directory nobody holds is removed
// when its last lease goes.
TextResult<core::CacheLease> run_directory_create(ProfileRuntime& runtime, std::string_view run_id);
// The "inputs" folder of a run's short directory under `temp_dir`'s "runs".
TextResult<std::filesystem::path> run_inputs_directory(const std::filesystem::path& temp_dir,
                                                       std::string_view run_id);

}  // namespace kestrova::runtime
