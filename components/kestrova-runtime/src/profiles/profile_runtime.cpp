#include "kestrova/runtime/profiles/profile_runtime.hpp"

#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"

#include <sqlite3.h>

#include <exception>
#include <iostream>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/codex/managed_versions.hpp"
#include "kestrova/codex/state_dir.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/presentation_queue.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"

namespace kestrova::runtime {

std::shared_ptr<base::Notify> make_followup_notifier() { return std::make_shared<base::Notify>(); }

std::shared_ptr<PresentationQueue> make_presentation_queue() { return std::make_shared<PresentationQueue>(); }

namespace fs = std::filesystem;

bool RuntimeTask::is_finished() const { return !state_ || state_->handle.is_finished(); }
void RuntimeTask::abort() {
  if (state_) state_->handle.abort();
}

// ---- execution gate --------------------------------------------------------

ExecutionGate::Lock::Lock(ExecutionGate& gate, std::unique_lock<std::mutex> lock)
    : gate_(&gate), lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

ExecutionGate::Lock::Lock(Lock&& other) noexcept
    : gate_(other.gate_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

ExecutionGate::Lock::~Lock() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) gate_->poisoned_.store(true);
  lock_order::leave(gate_);
}

bool ExecutionGate::Lock::any_running() const {
  for (const RuntimeTask& task : gate_->tasks_) {
    if (!task.is_finished()) return true;
  }
  return false;
}

void ExecutionGate::Lock::add(RuntimeTask task) {
  std::erase_if(gate_->tasks_, [](const RuntimeTask& kept) { return kept.is_finished(); });
  gate_->tasks_.push_back(std::move(task));
}

const std::vector<RuntimeTask>& ExecutionGate::Lock::tasks() const { return gate_->tasks_; }

std::vector<RuntimeTask> ExecutionGate::Lock::take_tasks() { return std::exchange(gate_->tasks_, {}); }

ExecutionGate::Lock ExecutionGate::lock() {
  lock_order::enter(lock_order::Rank::execution_gate, this, true);
  return Lock(*this, std::unique_lock(mutex_));
}

std::optional<ExecutionGate::Lock> ExecutionGate::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  lock_order::enter(lock_order::Rank::execution_gate, this, false);
  return Lock(*this, std::move(lock));
}

// ---- open ------------------------------------------------------------------

namespace {

std::string profile_runtime_path_option(const std::optional<fs::path>& path) {
  if (!path) return "None";
  std::string quoted;
  for (char c : path->string()) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else quoted += c;
  }
  return "Some(\"" + quoted + "\")";
}

// The catalog after reconciling its providers with the stored connections.
CatalogState profile_runtime_reconcile(core::Store& store, ProviderCatalog catalog,
                                       const RuntimeFunctions& functions) {
  CatalogState state{std::move(catalog.providers), std::move(catalog.notice), catalog.flag};
  auto* providers = std::get_if<std::vector<nlohmann::json>>(&state.catalog);
  if (!providers) return state;
  if (!functions.reconcile_credentials) {
    state.catalog = std::string(kReconcileMissing);
    return state;
  }
  auto report = functions.reconcile_credentials(store, *providers);
  if (!report) {
    state.catalog = std::move(report.error());
    return state;
  }
  const auto names = [](const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += "、";
      text += list[i];
    }
    return text;
  };
  // A connection left as it was is named for the user, who connects it again; the catalog stays
  // in use for that.
  std::vector<std::string> lines;
  if (!report->moved.empty()) lines.push_back(names(report->moved) + std::string(kConnectionsChangedText));
  if (!report->mixed.empty()) lines.push_back(names(report->mixed) + "：" + std::string(kMixedConnectionKeys));
  for (const std::string& line : lines) state.notice = state.notice ? *state.notice + " " + line : line;
  return state;
}

// An engine fills its state database from its saved threads once, under a
// claim ("running" and the time it last renewed it) that a second engine
// waits out. An engine killed while it filled it leaves the claim: an engine
// started again before the claim has grown old waits 30 s for the dead one
// and gives up, and the turn it was started for fails ("agent process
// terminated while a request was pending"). Called while no engine holds the
// state directory: such a claim has no holder, and made old it goes to the
// next engine at once. Failures are ignored (the engine waits it out then).
void release_abandoned_backfill(const fs::path& sqlite_folder) {
  std::error_code error;
  for (fs::directory_iterator it(sqlite_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("state_") || !name.ends_with(".sqlite") || !it->is_regular_file(error)) continue;
    auto database = core::Connection::open(it->path(), SQLITE_OPEN_READWRITE);
    if (!database) continue;
    (void)database->execute("UPDATE backfill_state SET updated_at = 0 WHERE id = 1 AND status = 'running'");
  }
}

}  // namespace

std::optional<StartupModelIdentity> startup_model_identity(const ProfileConfig& config) {
  if (!config.startup_model) return std::nullopt;
  const StartupModelSettings& model = *config.startup_model;
  return StartupModelIdentity{
      .model = model.model,
      .owner = "kestrova",
      .base_url = model.base_url,
      .reasoning_effort = model.reasoning_effort,
      .key = base::sha256_hex(model.model + "|" + model.base_url + "|" + model.reasoning_effort),
  };
}

std::string managed_tools_identity(const ProfileConfig& config) {
  return profile_runtime_path_option(config.managed_tool_path) + "|" +
         profile_runtime_path_option(config.managed_tool_companion_path) + "|" +
         profile_runtime_path_option(config.account_tool_path) + "|" + std::string(codex::managed_versions::kUv) +
         "|0.3.3|windows|x86_64";
}

TextResult<std::optional<core::CacheLease>> managed_tools_directory(const ProfileConfig& config) {
  if (!config.managed_tool_path) return std::optional<core::CacheLease>();
  auto lease = core::storage_paths::ensure_cache_directory(config.cache_dir / "tools",
                                                           base::sha256_hex(managed_tools_identity(config)), false);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return std::optional<core::CacheLease>(std::move(*lease));
}

// The bare project repository "repository.git", created when missing, and its
// source work tree settled: an interrupted switch of it is completed or undone.
// No git of this runtime runs yet, so what git processes killed with an
// earlier run left (their lock files, work trees half added or half removed)
// goes first: each would refuse the switch's own git. A switch that cannot be
// settled (the user changed its files meanwhile, which stay as they are) does
// not keep the account from opening: the research room settles it again
// before it uses the source, and shows the refusal with what to do.
TextResult<> profile_runtime_prepare_repository(const ProfileConfig& config) {
  auto git = core::project_git::git_binary(*config.private_git_path);
  if (!git) return std::unexpected(std::move(git.error()));
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  auto repository = core::project_repository::init_bare(*git, core::storage_paths::repository_dir(paths));
  if (!repository) return std::unexpected(std::move(repository.error()));
  const fs::path source = config.research_source_path.value_or(paths.research / "source");
  auto settled = [&]() -> TextResult<> {
    namespace repo = core::project_repository;
    if (auto cleared = repo::clear_stale_locks(*repository); !cleared) return cleared;
    if (auto cleared = repo::clear_broken_worktrees(*repository, paths.research); !cleared) return cleared;
    if (auto recovered = repo::recover_switch(*repository, paths.research, source); !recovered) return recovered;
    return repo::clear_switch_checkouts(*repository, paths.research);
  }();
  if (!settled) std::cerr << "研究工程的未完成切换留待研究室处理：" << settled.error() << '\n';
  return {};
}

ProfileRuntime::ProfileRuntime(ProfileConfig config, RuntimeFunctions functions, core::Store store)
    : config_(std::move(config)),
      functions_(std::move(functions)),
      revisions_(std::make_unique<Revisions>()),
      research_checks_(std::make_unique<ResearchChecks>()),
      store_(std::move(store)),
      terminals_(std::make_shared<TerminalRegistry>()),
      predictions_(std::make_shared<Predictions>()) {}

ProfileRuntime::~ProfileRuntime() = default;

TextResult<std::shared_ptr<ProfileRuntime>> ProfileRuntime::open(ProfileConfig config, ProviderCatalog catalog,
                                                                 RuntimeFunctions functions) {
  // 1. The conversation database.
  auto store = core::Store::open(config.profile_dir / "client.sqlite");
  if (!store) return std::unexpected(store.error().display());
  // What the engines of a killed process left in the agent folder goes: none runs yet.
  const fs::path agent = core::storage_paths::agent_dir(config.profile_dir);
  codex::remove_abandoned_engine_files(agent, [&agent] { release_abandoned_backfill(agent / "sqlite"); });
  // 2. The research project repository, when a private git is configured.
  if (config.private_git_path) {
    if (auto prepared = profile_runtime_prepare_repository(config); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }
  // 3. The start-up model.
  auto startup_model = startup_model_identity(config);
  // 5. The execution environment. First, what a killed process left in the profile's folders
  // of passing work (each check, run, terminal, search, query and download takes a folder of
  // its own and gives it back at its end): the folders nobody holds go now, not at the next
  // retention pass.
  const auto research = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  for (const fs::path& root : {config.profile_dir / "checks", config.temp_dir / "runs", config.temp_dir / "terminals",
                               config.temp_dir / "searches", research.cache / "queries", research.cache / "checks",
                               research.cache / "downloads"}) {
    (void)core::storage_paths::clear_abandoned(root);
  }
  const fs::path environment_dir = config.device_root.value_or(config.profile_dir);
  auto environment = terminal_activity::load_environment_state(environment_dir, config.account_tool_path.has_value());
  // 6. The catalog.
  CatalogState catalog_state = profile_runtime_reconcile(*store, std::move(catalog), functions);
  // 7. The managed tools.
  auto managed_tools = managed_tools_directory(config);
  if (!managed_tools) return std::unexpected(std::move(managed_tools.error()));
  // 4 and 8. The runtime, its revisions and every other slot empty.
  std::shared_ptr<ProfileRuntime> runtime(new ProfileRuntime(std::move(config), std::move(functions), std::move(*store)));
  runtime->instance_id_ = base::new_uuid_v4();
  runtime->startup_model_ = std::move(startup_model);
  runtime->environment_ = std::move(environment);
  runtime->catalog_ = std::move(catalog_state);
  runtime->managed_tools_ = std::move(*managed_tools);
  // 9. Credentials no model version uses any more; the outcome is ignored.
  if (runtime->functions_.purge_orphan_credentials) {
    runtime->functions_.purge_orphan_credentials(*runtime);
  } else {
    std::cerr << kPurgeMissing << '\n';
  }
  // 10. Every credential the profile keeps is a known secret before the first
  // send: a key that no turn of this runtime has used yet is still removed
  // from what the user types. Read here, through the credential thread, so
  // nothing can be sent before the list is whole.
  runtime->load_known_secrets();
  return runtime;
}

void ProfileRuntime::load_known_secrets() {
  auto refs = with_store([](core::Store& store) { return core::model_catalog::secret_refs(store); });
  if (!refs) {
    std::cerr << "Known secrets: the credential references could not be listed: " << refs.error().display() << '\n';
    return;
  }
  // A credential that cannot be read now is read, and becomes known, by the
  // turn that needs it.
  for (const base::SecretText& stored : credential_store::read_each(*refs)) known_secrets_.insert(stored.view());
}

// ---- revisions, notice, catalog, slots -------------------------------------

void ProfileRuntime::publish_revision() {
  lock_order::Scope order(lock_order::Rank::store, &store_mutex_);
  std::lock_guard lock(store_mutex_);
  auto revision = store_.metadata_revision();
  if (!revision) return;
  revisions_->channel.send(static_cast<std::uint64_t>(*revision));
}

std::optional<std::string> ProfileRuntime::model_setup_notice() {
  auto heads = with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  if (heads && !heads->empty()) return std::nullopt;
  return config_.model_setup_notice;
}

CatalogState ProfileRuntime::catalog_state() const {
  std::lock_guard lock(catalog_mutex_);
  return catalog_;
}

void ProfileRuntime::set_research_data(std::shared_ptr<DataReadiness> service) {
  std::lock_guard lock(research_data_mutex_);
  research_data_ = std::move(service);
}

bool ProfileRuntime::has_research_data() const {
  std::lock_guard lock(research_data_mutex_);
  return research_data_ != nullptr;
}

void ProfileRuntime::install_web_search(std::shared_ptr<AccountClient> client) {
  std::lock_guard lock(web_search_mutex_);
  web_search_ = std::move(client);
}

std::shared_ptr<AccountClient> ProfileRuntime::web_search_client() const {
  std::lock_guard lock(web_search_mutex_);
  return web_search_;
}

void ProfileRuntime::set_launch_context(std::shared_ptr<const codex::LaunchContext> context) {
  std::lock_guard lock(launch_mutex_);
  launch_context_ = std::move(context);
}

std::shared_ptr<const codex::LaunchContext> ProfileRuntime::launch_context() const {
  std::lock_guard lock(launch_mutex_);
  return launch_context_;
}

// ---- send ------------------------------------------------------------------

TextResult<> check_send_ready(ProfileRuntime& runtime, const SendRefusals& refusals) {
  const auto& busy_reason = runtime.functions().busy_reason;
  if (!busy_reason) return std::unexpected(std::string(kBusyReasonMissing));
  if (auto busy = busy_reason(runtime)) return std::unexpected(std::move(*busy));
  const auto closing = [&]() -> TextResult<> {
    if (runtime.closing()) return std::unexpected(std::string(refusals.closing));
    return {};
  };
  if (refusals.closing_before_admission) {
    if (auto open = closing(); !open) return open;
  }
  if (auto admitted = data_admission::admitted(runtime); !admitted) return admitted;
  if (!refusals.closing_before_admission) {
    if (auto open = closing(); !open) return open;
  }
  std::lock_guard lock(runtime.environment_mutex());
  const ExecutionEnvironmentState status = runtime.environment_record().status;
  if (status == ExecutionEnvironmentState::checking || status == ExecutionEnvironmentState::failed) {
    return std::unexpected(std::string(refusals.environment));
  }
  return {};
}

TextResult<core::Run> ProfileRuntime::send(core::ComposerRequest request) {
  ExecutionGate::Lock gate = gate_.lock();
  if (auto ready = check_send_ready(*this, {kSendClosing, kSendEnvironmentNotReady, true}); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  if (!startup_model_) return std::unexpected(std::string(kSendNoModel));
  if (!functions_.redact_secrets) return std::unexpected(std::string(kRedactionMissing));
  if (!functions_.run_queued_turn) return std::unexpected(std::string(kTurnRunnerMissing));
  request.prompt = functions_.redact_secrets(*this, request.prompt);
  const core::ModelProfile profile{
      .model = startup_model_->model,
      .provider = startup_model_->owner,
      .base_url = startup_model_->base_url,
      .reasoning_effort = startup_model_->reasoning_effort,
      .version = startup_model_->key,
  };
  auto created = with_store([&](core::Store& store) { return core::accept_submission(store, request, profile); });
  if (!created) return std::unexpected(created.error().display());
  publish_revision();
  if (created->created) gate.add(functions_.run_queued_turn(shared_from_this(), created->run));
  return std::move(created->run);
}

// ---- interface state and run directories -----------------------------------

TextResult<std::map<std::string, std::string>> ui_state::get(ProfileRuntime& runtime) {
  auto read = runtime.with_store([](core::Store& store) { return core::read_ui_state(store); });
  if (!read) return std::unexpected(read.error().display());
  if (read->set_aside > 0) {
    std::cerr << "界面状态中有 " << read->set_aside << " 项无法读取，已移至 " << core::kUiStateSetAsideTable
              << "（" << core::storage_paths::conversation_db_path(runtime.config().profile_dir).string() << "）\n";
  }
  return std::move(read->entries);
}

TextResult<> ui_state::set(ProfileRuntime& runtime, const core::UiStateChanges& changes) {
  auto saved = runtime.with_store([&](core::Store& store) { return core::save_ui_state(store, changes); });
  if (!saved) return std::unexpected(saved.error().display());
  return {};
}

TextResult<fs::path> run_directory(ProfileRuntime& runtime, std::string_view run_id) {
  return core::storage_paths::allocate_short_directory(runtime.config().temp_dir / "runs", run_id);
}

TextResult<core::CacheLease> run_directory_create(ProfileRuntime& runtime, std::string_view run_id) {
  return core::storage_paths::ensure_cache_directory(runtime.config().temp_dir / "runs", run_id, true);
}

TextResult<fs::path> run_inputs_directory(const fs::path& temp_dir, std::string_view run_id) {
  auto dir = core::storage_paths::allocate_short_directory(temp_dir / "runs", run_id);
  if (!dir) return dir;
  return *dir / "inputs";
}

}  // namespace kestrova::runtime
