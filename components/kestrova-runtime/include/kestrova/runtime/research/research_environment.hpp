#pragma once

// The Python environment of a research source and the two building blocks of
// every child process of the research package: its command, with a fixed
// environment whitelist, and its logged, time-limited, cancellable run.
//
// An environment is a virtual environment made by the managed uv from the
// source's "backend/uv.lock", in a cache directory under the research cache's
// "environments" owned by its identity: the SHA-256 of the source's path, the
// managed Python's path (as configured), "x86_64", "windows", the Python
// executable's bytes and the lock file's bytes, concatenated. Another lock,
// Python or folder gives another environment; none is ever changed in place.
// ".ready" in the cache directory, holding the identity, marks one that uv
// finished.
//
// Everything here blocks (a preparation up to its run's time limit): call it
// on a worker thread. Lock order: studio work, then the research service's
// slot, then the runtime's research environment lock, then its held cache
// directories.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_environment {

using core::TextResult;

inline constexpr std::string_view kCancelled = "研究环境准备已取消";
inline constexpr std::string_view kFailedPrefix = "研究环境准备失败，详情：";
inline constexpr std::string_view kTimedOutPrefix = "研究环境准备超时，详情：";
inline constexpr std::string_view kNoPython = "缺少受管 Python";
inline constexpr std::string_view kNoUv = "缺少受管 uv";

// How often a logged run looks at its child, and how long it lets it run
// (exactly the limit still waits).
struct RunLimits {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds limit{180'000};
};

// A ready environment: its interpreter and the held cache directory that
// contains it. Letting go of the lease refreshes the directory's last use.
struct PreparedEnvironment {
  std::filesystem::path interpreter;
  core::CacheLease directory;
};

// The variables of `from` that a research child may see, each only when it
// is set: PATH, SYSTEMROOT, WINDIR, TEMP, TMP, TMPDIR, USERPROFILE, HOME,
// LOCALAPPDATA, APPDATA. Nothing else: no credentials, proxies or KESTROVA_
// settings.
platform::Environment whitelisted(const platform::Environment& from);

// Lets a child trust the certificate authorities the machine trusts, as
// every other program of it does: the certificate file and folder and Node's
// extra authorities that `application` names (SSL_CERT_FILE, SSL_CERT_DIR,
// NODE_EXTRA_CA_CERTS, each only when set), and the system's store through
// the tools' own switches (UV_SYSTEM_CERTS=1 for uv, NODE_OPTIONS
// --use-openssl-ca for Node, which also makes Node read the named file and
// folder). A proxy or any other setting of the user's still stays out.
void trust_machine_authorities(platform::Environment& child, const platform::Environment& application);

// A command for `program` with the package's fixed settings: the whitelist
// of `desktop` (the program's own environment by default), the machine's
// certificate authorities (trust_machine_authorities), PYTHONUTF8=1,
// PYTHONNOUSERSITE=1, UV_NO_CONFIG=1, UV_NO_ENV_FILE=1,
// UV_PYTHON_DOWNLOADS=never, and standard input the null device. Callers add
// arguments, working directory and variables.
platform::SpawnOptions child_command(const std::filesystem::path& program,
                                     const platform::Environment& desktop = platform::Environment::inherit());

// A temporary folder of one uv run's own: "kestrova-uv-" and six random
// characters under the application's temporary folder (its TMPDIR, else
// /tmp), made with mode 0700, and given to the child as its TMPDIR. uv puts
// the lock files of the projects it works on there; the folder goes,
// with everything in it, when this object does (or at remove()), once the
// run has ended.
class RunTemporaryFolder {
 public:
  static TextResult<RunTemporaryFolder> create(const platform::Environment& application);
  RunTemporaryFolder(RunTemporaryFolder&& other) noexcept;
  RunTemporaryFolder& operator=(RunTemporaryFolder&& other) noexcept;
  ~RunTemporaryFolder();

  const std::filesystem::path& path() const { return path_; }
  // Sets the child's TMPDIR to the folder.
  void give_to(platform::Environment& child) const;
  // Removes the folder now; failures are ignored.
  void remove();

 private:
  explicit RunTemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Runs `command` to its end in a job of its own, both output streams
// appended to the log at `log` (log_file), within limits.limit, polling
// every limits.poll. `cancel` already set: kCancelled, nothing started; set
// meanwhile: the child is ended, kCancelled. Exit 0 succeeds; another end is
// kFailedPrefix, a child over the limit kTimedOutPrefix, each followed by
// the log's path. Leaving ends the job: nothing the child started outlives
// the run.
TextResult<> run_logged(const platform::SpawnOptions& command, const std::filesystem::path& log,
                        const std::atomic<bool>& cancel, RunLimits limits = {});

// What killed uv runs left in the uv package cache at `packages`: uv writes
// its cache through temporary files and folders (".tmp" and six characters)
// that it renames, and never clears those of a run cut short. They are
// removed, folders whole, down to the depth where uv makes them (its
// buckets' entries), only while no uv uses the cache: with uv's own lock on
// the cache (".lock", which every uv run holds shared) taken exclusively at
// once, else nothing is done (the next run clears them). Failures are
// ignored: a leftover costs space, not correctness.
void clear_killed_uv_leftovers(const std::filesystem::path& packages);

// The identity of the environment of `source` for `runtime` (the one its
// directory under "environments" is owned by), from the source's
// "backend/uv.lock" and the managed Python: the system's text when either
// cannot be read, kNoPython without a managed Python.
TextResult<std::string> environment_key(const ProfileRuntime& runtime, const std::filesystem::path& source);

// The environment of `source` for `runtime`, made when it is not ready yet
// (uv "sync --locked --no-dev" with the managed Python, offline while the
// studio activation flag is set, its output in the research logs'
// "python.log", cancelled by the runtime's closing), all under the runtime's
// research environment lock. The caller holds the returned directory.
TextResult<PreparedEnvironment> prepare_environment(ProfileRuntime& runtime, const std::filesystem::path& source,
                                                    RunLimits limits = {});

// prepare_environment, with the directory then held by the runtime under the
// interpreter's path (a directory held there before is let go); answers the
// interpreter.
TextResult<std::filesystem::path> ensure_environment(ProfileRuntime& runtime, const std::filesystem::path& source,
                                                     RunLimits limits = {});

// Holds `directory` for the runtime's life under `key` in its held cache
// directories; a directory held there before is let go.
void hold_cache_directory(ProfileRuntime& runtime, const std::filesystem::path& key, core::CacheLease directory);

}  // namespace kestrova::runtime::research_environment
