#include "kestrova/runtime/research/research_environment.hpp"

#include <stdlib.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/base/hash.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::research_environment {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The variables a research child takes over, in this order. HOME and TMPDIR
// are this system's names for the user's folder and the temporary folder.
constexpr std::string_view kWhitelist[] = {"PATH", "SYSTEMROOT", "WINDIR",  "TEMP",         "TMP",
                                           "TMPDIR", "USERPROFILE", "HOME", "LOCALAPPDATA", "APPDATA"};

// Where the application's environment names the authorities it trusts.
constexpr std::string_view kTrustVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

TextResult<std::string> read_whole(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(core::describe_error(file.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(core::describe_error(bytes.error()));
  return std::move(*bytes);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Ends the child and everything in its job, and reaps it.
void end_run(core::project_git::JobProcess& run) {
  (void)run.job.terminate();
  (void)run.child.process.wait();
}

// The lowercase hex SHA-256 of the six byte strings that identify an
// environment, in their order, with nothing between them.
std::string environment_identity(const fs::path& source, const fs::path& python, std::string_view python_bytes,
                                 std::string_view lock_bytes) {
  base::Sha256 digest;
  digest.update(codex::path_text(source));
  digest.update(codex::path_text(python));
  digest.update("x86_64");
  digest.update("windows");
  digest.update(python_bytes);
  digest.update(lock_bytes);
  return digest.finish_hex();
}

}  // namespace

platform::Environment whitelisted(const platform::Environment& from) {
  platform::Environment environment = platform::Environment::empty();
  for (std::string_view name : kWhitelist) {
    if (auto value = from.get(name)) environment.set(std::string(name), std::move(*value));
  }
  return environment;
}

void trust_machine_authorities(platform::Environment& child, const platform::Environment& application) {
  for (std::string_view name : kTrustVariables) {
    if (auto value = application.get(name)) child.set(std::string(name), std::move(*value));
  }
  child.set("UV_SYSTEM_CERTS", "1");
  child.set("NODE_OPTIONS", "--use-openssl-ca");
}

TextResult<RunTemporaryFolder> RunTemporaryFolder::create(const platform::Environment& application) {
  fs::path base = application.get("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string pattern = (base / "kestrova-uv-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(core::describe_error(std::error_code(errno, std::system_category())));
  }
  return RunTemporaryFolder(fs::path(pattern));
}

RunTemporaryFolder::RunTemporaryFolder(RunTemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RunTemporaryFolder& RunTemporaryFolder::operator=(RunTemporaryFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RunTemporaryFolder::~RunTemporaryFolder() { remove(); }

void RunTemporaryFolder::give_to(platform::Environment& child) const { child.set("TMPDIR", path_.string()); }

void RunTemporaryFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

platform::SpawnOptions child_command(const fs::path& program, const platform::Environment& desktop) {
  platform::SpawnOptions options;
  options.program = program;
  options.environment = whitelisted(desktop);
  trust_machine_authorities(options.environment, desktop);
  options.environment.set("PYTHONUTF8", "1");
  options.environment.set("PYTHONNOUSERSITE", "1");
  options.environment.set("UV_NO_CONFIG", "1");
  options.environment.set("UV_NO_ENV_FILE", "1");
  options.environment.set("UV_PYTHON_DOWNLOADS", "never");
  options.stdin_file = "/dev/null";
  return options;
}

TextResult<> run_logged(const platform::SpawnOptions& command, const fs::path& log, const std::atomic<bool>& cancel,
                        RunLimits limits) {
  // 1-3. Nothing starts once cancelled; the log takes both streams.
  if (cancel.load()) return std::unexpected(std::string(kCancelled));
  auto opened = log_file::open(log);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto output = opened->duplicate();
  if (!output) return std::unexpected(std::move(output.error()));
  platform::SpawnOptions options = command;
  options.stdout_descriptor = output->get();
  options.stderr_descriptor = output->get();

  // 4. Started inside its own job. Every way out below ends the job
  // (`started` going), with whatever the child left behind.
  auto started = core::project_git::spawn_in_job(options);
  if (!started) return std::unexpected(std::move(started.error()));
  output->reset();

  // 5. Polled until it ends, is cancelled or runs too long.
  const auto began = Clock::now();
  for (;;) {
    if (cancel.load()) {
      end_run(*started);
      return std::unexpected(std::string(kCancelled));
    }
    auto status = started->child.process.try_wait();
    if (!status) return std::unexpected(core::describe_error(status.error()));
    if (*status) {
      if ((*status)->success()) return {};
      return std::unexpected(std::string(kFailedPrefix) + log.string());
    }
    if (Clock::now() - began > limits.limit) {
      end_run(*started);
      return std::unexpected(std::string(kTimedOutPrefix) + log.string());
    }
    std::this_thread::sleep_for(limits.poll);
  }
}

TextResult<std::string> environment_key(const ProfileRuntime& runtime, const fs::path& source) {
  const ProfileConfig& config = runtime.config();
  auto lock_bytes = read_whole(source / "backend" / "uv.lock");
  if (!lock_bytes) return std::unexpected(std::move(lock_bytes.error()));
  if (!config.managed_python) return std::unexpected(std::string(kNoPython));
  auto python_bytes = read_whole(*config.managed_python);
  if (!python_bytes) return std::unexpected(std::move(python_bytes.error()));
  return environment_identity(source, *config.managed_python, *python_bytes, *lock_bytes);
}

void clear_killed_uv_leftovers(const fs::path& packages) {
  // uv makes its cache's lock first: without it no uv has written there.
  auto lock = platform::File::open_existing(packages / ".lock");
  if (!lock) return;
  if (!platform::flock_file(*lock, platform::LockKind::exclusive, platform::LockWait::fail_now)) return;
  // uv's temporaries are entries of its buckets, down to the files of a built
  // revision ("sdists-v10/editable/<id>/<revision>/<file>"); an unpacked
  // archive ("archive-v0/<id>") holds only the package's own files.
  constexpr int kDeepest = 4;
  std::error_code error;
  std::vector<fs::path> leftovers;
  fs::recursive_directory_iterator it(packages, fs::directory_options::none, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const bool folder = it->is_directory(error) && !it->is_symlink(error);
    if (core::is_leftover_temporary_name(it->path().filename().string())) {
      leftovers.push_back(it->path());
      if (folder) it.disable_recursion_pending();
    } else if (folder && (it.depth() >= kDeepest ||
                          (it.depth() == 1 && it->path().parent_path().filename().string().starts_with("archive-")))) {
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& leftover : leftovers) fs::remove_all(leftover, error);
}

TextResult<PreparedEnvironment> prepare_environment(ProfileRuntime& runtime, const fs::path& source,
                                                    RunLimits limits) {
  std::lock_guard environment_lock(runtime.research_environment_mutex());
  const ProfileConfig& config = runtime.config();
  const core::ResearchPaths paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);

  // 1. The research cache and log folders.
  for (const fs::path& folder : {paths.cache, paths.logs}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(core::describe_error(error));
  }

  // 2. The identity, from the lock file and the managed Python.
  auto key = environment_key(runtime, source);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string& identity = *key;

  // 3-4. Its directory; ready when uv finished there before.
  auto directory = core::storage_paths::ensure_cache_directory(paths.cache / "environments", identity, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const fs::path environment = directory->path() / "environment";
  const fs::path interpreter = environment / "bin" / "python";
  const fs::path ready = directory->path() / ".ready";
  if (is_file(interpreter) && is_file(ready)) return PreparedEnvironment{interpreter, std::move(*directory)};

  // 5-8. uv brings the environment to the lock, with the package cache held
  // for the run. One that is not marked ready is what a sync cut short left
  // (among its packages the temporary files of a killed uv): it is made anew.
  if (!config.managed_tool_path) return std::unexpected(std::string(kNoUv));
  {
    std::error_code error;
    fs::remove_all(environment, error);
    if (error) return std::unexpected(core::describe_error(error));
  }
  {
    auto packages = core::storage_paths::ensure_cache_directory(paths.cache / "packages", "uv", false);
    if (!packages) return std::unexpected(std::move(packages.error()));
    clear_killed_uv_leftovers(packages->path());
    const platform::Environment desktop = platform::Environment::inherit();
    auto temporary = RunTemporaryFolder::create(desktop);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    platform::SpawnOptions command = child_command(*config.managed_tool_path, desktop);
    temporary->give_to(command.environment);
    command.args = {"sync", "--locked", "--no-dev", "--python", config.managed_python->string()};
    command.working_directory = source / "backend";
    command.environment.set("UV_PROJECT_ENVIRONMENT", environment.string());
    command.environment.set("UV_OFFLINE", runtime.studio_activation().load() ? "true" : "false");
    command.environment.set("UV_CACHE_DIR", packages->path().string());
    auto synced = run_logged(command, paths.logs / "python.log", runtime.closing_flag(), limits);
    // uv makes its lock files writable and the programs it unpacks runnable for everyone,
    // whatever the creation mask: taken back in the environment and the package cache.
    (void)platform::restrict_tree_to_owner(directory->path());
    (void)platform::restrict_tree_to_owner(packages->path());
    if (!synced) return std::unexpected(std::move(synced.error()));
  }

  // 9-10. Marked ready.
  if (auto marked = core::write_text_atomically(ready, [&]() -> TextResult<std::string> { return identity; });
      !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return PreparedEnvironment{interpreter, std::move(*directory)};
}

void hold_cache_directory(ProfileRuntime& runtime, const fs::path& key, core::CacheLease directory) {
  std::optional<core::CacheLease> replaced;
  {
    std::lock_guard lock(runtime.slots().held_cache_mutex);
    auto& held = runtime.slots().held_cache_directories;
    if (auto found = held.find(key); found != held.end()) {
      replaced.emplace(std::move(found->second));
      found->second = std::move(directory);
    } else {
      held.emplace(key, std::move(directory));
    }
  }
  // The directory held before is let go outside the lock.
}

TextResult<fs::path> ensure_environment(ProfileRuntime& runtime, const fs::path& source, RunLimits limits) {
  auto prepared = prepare_environment(runtime, source, limits);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  hold_cache_directory(runtime, prepared->interpreter, std::move(prepared->directory));
  return prepared->interpreter;
}

}  // namespace kestrova::runtime::research_environment
