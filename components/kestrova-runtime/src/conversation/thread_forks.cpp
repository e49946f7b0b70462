/*
 * Copies a conversation so that it can go on apart from its parent. copy_thread checks under the
 * gate that nothing runs, sets the maintenance flag and hands over to forks_copy_steps. That makes
 * a store-only copy of a thread with neither engine binding nor runs, an engine fork on shared
 * project folders, or an engine fork on a copied work folder. fork_thread launches a private
 * engine for the fork, and fork_on_engine shuts it down whatever the outcome.
 */
#include "kestrova/runtime/conversation/thread_forks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/engine_version.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/thread_history.hpp"
#include "kestrova/core/thread_workdirs.hpp"
#include "kestrova/runtime/gateway/provider_startup.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"
#include "kestrova/runtime/conversation/role_text.hpp"

namespace kestrova::runtime::thread_forks {

namespace fs = std::filesystem;

// The thread is loaded only so that a failed lookup ends the call; the folder itself depends on
// the profile alone.
TextResult<std::filesystem::path> thread_agent_dir(ProfileRuntime& runtime, std::string_view thread_id) {
  auto thread =
      runtime.with_store([&](core::Store& store) { return core::load_thread(store.connection(), thread_id); });
  if (!thread) return std::unexpected(thread.error().display());
  return core::storage_paths::agent_dir(runtime.config().profile_dir);
}

// Project folders win over the recorded work folder, and the first of them is taken. A recorded
// path is relative to the profile: "conversations/a" gives profile_dir/conversations/a.
TextResult<std::filesystem::path> thread_directories(ProfileRuntime& runtime, std::string_view thread_id) {
  auto project = runtime.with_store(
      [&](core::Store& store) { return core::thread_project_directories(store.connection(), thread_id); });
  if (!project) return std::unexpected(project.error().display());
  if (!project->empty()) return std::filesystem::path(project->front());
  auto recorded =
      runtime.with_store([&](core::Store& store) { return core::thread_workdir(store.connection(), thread_id); });
  if (!recorded) return std::unexpected(recorded.error().display());
  if (!*recorded) return std::unexpected(std::string(kWorkdirMissing));
  const std::string& path = **recorded;
  // Tested before the join, because an absolute path would replace profile_dir in operator/ and
  // ".." could climb out of it.
  if (!core::project_files::is_safe_relative_path(path) || !path.starts_with("conversations/")) {
    return std::unexpected(std::string(kWorkdirInvalid));
  }
  return runtime.config().profile_dir / path;
}

namespace {

// A descriptor closed with its owner.
class ForksFd {
 public:
  // A negative number is accepted and never closed, so the result of a failed open can be wrapped
  // first and tested afterwards.
  explicit ForksFd(int fd) : fd_(fd) {}
  ForksFd(const ForksFd&) = delete;
  ForksFd& operator=(const ForksFd&) = delete;
  ~ForksFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Ends ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// pwrite may write less than asked, so pointer, size and offset move together: 4 of 10 bytes
// written at offset 100 leave 6 for offset 104. An interrupted call is retried, and a result of 0
// counts as failure, which keeps the loop from spinning.
bool forks_write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// Copies the bytes of `in` (a regular file of `size` bytes) into `out`,
// skipping the holes the file system reports, then sets the size.
bool forks_copy_bytes(int in, int out, off_t size) {
  std::vector<char> buffer(1 << 18);
  off_t offset = 0;
  while (offset < size) {
    // Jumps from one data range to the next. In a 12 KiB file with a hole from 4 to 8 KiB, the
    // first pass copies 0 to 4, then SEEK_DATA answers 8 and the second pass copies 8 to 12. The
    // skipped range reads as zeros in the copy because forks_copy_file opens it truncated.
    off_t data = ::lseek(in, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      if (errno != EINVAL) return false;
      data = offset;  // no hole reporting here: copy everything
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    // The end of a file counts as a hole, so this normally succeeds; if not, the rest is copied as
    // data.
    if (hole < 0) hole = size;
    for (offset = data; offset < hole;) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(hole - offset, buffer.size()));
      const ssize_t got = ::pread(in, buffer.data(), want, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      // The source became shorter while it was read. The copy still gets the size measured at the
      // start, with zeros for the missing end.
      if (got == 0) return ::ftruncate(out, size) == 0;
      if (!forks_write_all(out, buffer.data(), static_cast<std::size_t>(got), offset)) return false;
      offset += got;
    }
  }
  // A hole at the end writes no bytes, so without this the copy would stop at its last data.
  return ::ftruncate(out, size) == 0;
}

TextResult<> forks_copy_file(int parent, const char* name, const fs::path& target) {
  // O_NOFOLLOW fails with ELOOP if the name became a link after the listing checked it. O_NONBLOCK
  // keeps the open from waiting on a FIFO, which the S_ISREG test then rejects.
  ForksFd in(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(std::string(errno == ELOOP ? kEntryLinked : kFileNotCopied));
  struct stat info {};
  // Asks the open descriptor and not the name, so type, mode and size belong to the very file that
  // is read.
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(std::string(kFileNotCopied));
  ForksFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
  if (out.get() < 0 || !forks_copy_bytes(in.get(), out.get(), info.st_size)) {
    return std::unexpected(std::string(kFileNotCopied));
  }
  // Some write errors show up only at close, so its result counts. release comes first, or the
  // destructor would close the same number again.
  if (::close(out.release()) != 0) return std::unexpected(std::string(kFileNotCopied));
  return {};
}

// The listing of the open folder `folder` (owned) into `destination`.
TextResult<> forks_copy_listing(int folder, const fs::path& destination, CopyCounters& counters) {
  // On success the stream owns the descriptor and closedir closes it; on failure it still has to
  // be closed here.
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return std::unexpected(std::string(kSourceUnlistable));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  // Borrowed from the stream, so it must not be closed on its own and is valid only while `closer`
  // lives.
  const int parent = ::dirfd(listing);
  while (true) {
    // readdir returns null both at the end and on an error. Clearing errno before each call is
    // what tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::string(kEntryUnreadable));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW describes the link itself and not its target; a single link anywhere in
    // the tree fails the whole copy.
    if (::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(std::string(kEntryUnchecked));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string(kEntryLinked));
    const bool folder_entry = S_ISDIR(info.st_mode);
    counters.entries += 1;
    // A folder counts 0 bytes, whatever size its file system reports.
    if (!folder_entry) counters.bytes += static_cast<std::uint64_t>(info.st_size);
    // The counters are shared by all levels of the recursion, so the limits hold for the whole
    // tree. The test comes before the copy, so the entry that crosses a limit is not written.
    if (counters.entries > kMaxCopyEntries || counters.bytes > kMaxCopyBytes) {
      return std::unexpected(std::string(kCopyTooLarge));
    }
    const fs::path target = destination / entry->d_name;
    if (folder_entry) {
      // The owner's rights are added so that the new folder can be filled: mode 0555 is requested
      // as 0755. A folder that already exists is a failure too.
      if (::mkdir(target.c_str(), (info.st_mode & 07777) | 0700) != 0) {
        return std::unexpected(std::string(kFolderNotCopied));
      }
      const int inner = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) return std::unexpected(std::string(errno == ELOOP ? kEntryLinked : kSourceUnlistable));
      // The call takes over `inner` and closes it on success and failure alike, so it must not be
      // closed here.
      if (auto copied = forks_copy_listing(inner, target, counters); !copied) return copied;
      continue;
    }
    if (auto copied = forks_copy_file(parent, entry->d_name, target); !copied) return copied;
  }
}

}  // namespace

// The destination must already exist, as only its contents are created. Unlike the entries below
// it, the source folder itself may be reached through a link, so a caller that minds has to check
// the path first. A failure leaves the partial copy for the caller to remove.
TextResult<> copy_work_directory(const fs::path& source, const fs::path& destination, CopyCounters& counters) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return std::unexpected(std::string(kSourceMissing));
  const int folder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(std::string(kSourceUnlistable));
  return forks_copy_listing(folder, destination, counters);
}

namespace {

// Steps 8 to 14 of a fork, on the launched engine.
boost::asio::awaitable<TextResult<core::EngineBinding>> forks_engine_steps(std::shared_ptr<ProfileRuntime> runtime,
                                                                        codex::AgentEngine& engine,
                                                                        const ForkRequest& request,
                                                                        std::optional<std::string> model) {
  // These steps may return at any point without stopping the engine, because fork_on_engine does
  // that afterwards.
  if (auto initialized = co_await engine.initialize(); !initialized) {
    co_return std::unexpected(std::string(kForkNotInitialised));
  }
  std::optional<fs::path> source = studio_context::active_research_source(*runtime);
  auto skills = co_await studio_context::load_skill_context(runtime, engine, request.cwd, std::move(source));
  if (!skills) co_return std::unexpected(std::move(skills.error()));

  const core::EngineBinding& parent = request.parent_binding;
  const codex::ThreadOptions options{request.cwd, std::string(execute::role_text()), std::string()};
  // A thread last bound to another engine version is resumed before it is forked. The answer has
  // to name the same thread, the expected model and kModelProvider; with no model known the
  // comparison cannot succeed, and the fork ends in kResumeMismatch.
  if (parent.engine_version != codex::kRequiredEngineVersion) {
    auto resumed = co_await engine.thread_resume(parent.engine_thread_id, options);
    if (!resumed) co_return std::unexpected(std::string(kResumeFailed));
    if (resumed->thread_id != parent.engine_thread_id || !model || resumed->model != *model ||
        resumed->model_provider != kModelProvider) {
      co_return std::unexpected(std::string(kResumeMismatch));
    }
  }
  auto forked = co_await engine.thread_fork(parent.engine_thread_id, options);
  if (!forked) co_return std::unexpected(std::string(kForkFailed));
  // With the parent's own id, the copy and its parent would go on writing to one thread.
  if (forked->thread_id == parent.engine_thread_id) co_return std::unexpected(std::string(kForkNotIndependent));
  // The revert is applied to the fork, so the parent keeps all its turns.
  if (request.revert_before_turn) {
    if (auto reverted = co_await engine.thread_revert(forked->thread_id, *request.revert_before_turn); !reverted) {
      co_return std::unexpected(std::string(kRevertFailed));
    }
  }
  // The new binding names the required version, not the parent's, so a later fork of this copy
  // skips the resume as long as that version stays the same.
  co_return core::EngineBinding{request.thread_id, forked->thread_id, std::string(codex::kRequiredEngineVersion),
                                request.thread_id};
}

}  // namespace

boost::asio::awaitable<TextResult<core::EngineBinding>> fork_on_engine(std::shared_ptr<ProfileRuntime> runtime,
                                                                       codex::AgentEngine& engine,
                                                                       const ForkRequest& request,
                                                                       std::optional<std::string> model) {
  // The outcome is kept back until the engine has stopped. An unconfirmed shutdown, or a runtime
  // that is closing by then, replaces even a successful fork with an error.
  auto outcome = co_await forks_engine_steps(runtime, engine, request, std::move(model));
  auto stopped = co_await engine.shutdown();
  if (!stopped) co_return std::unexpected(std::string(kShutdownUnconfirmed));
  if (runtime->closing()) co_return std::unexpected(std::string(kClosing));
  co_return outcome;
}

boost::asio::awaitable<TextResult<core::EngineBinding>> fork_thread(std::shared_ptr<ProfileRuntime> runtime,
                                                                    ForkRequest request) {
  // 1-2. No background engine work, no pending memory deletion.
  if (auto stopped = co_await memories::stop_background_work(runtime); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  }
  if (auto reset = co_await memories::reset_memories(runtime); !reset) co_return std::unexpected(std::move(reset.error()));

  // 3-4. The last run and the model it was sent with.
  if (request.parent.runs.empty()) co_return std::unexpected(std::string(kNoHistory));
  // A selection in the request wins; otherwise the one stored for the parent's last run is used,
  // which may itself be empty.
  std::optional<core::ModelSelection> selection = request.selection;
  if (!selection) {
    const std::string last_run = request.parent.runs.back().id;
    auto stored = runtime->with_store(
        [&](core::Store& store) { return core::submission_for_run(store.connection(), last_run); });
    if (!stored) co_return std::unexpected(stored.error().display());
    selection = std::move(*stored);
  }

  // 5-7. The model connection and a private engine on the parent's home.
  auto connection = co_await provider_startup::start_model_connection(runtime, std::move(selection));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto home = thread_agent_dir(*runtime, request.parent.thread.id);
  if (!home) co_return std::unexpected(std::move(home.error()));
  codex::EngineLaunch launch(runtime->config().engine_program, *home);
  launch.request_timeout = std::chrono::seconds(30);
  launch.concurrent = true;  // turns of other threads share the home
  std::optional<std::string> model;
  // Without settings the slug stays unset, which is harmless for a parent of the required version
  // but makes the resume check for any other version fail.
  if (connection->settings) model = connection->settings->slug;
  launch.model = connection->settings;
  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return std::unexpected(std::string(kEngineNotOpened));

  // 8-15 on the engine, which is always shut down.
  co_return co_await fork_on_engine(runtime, **engine, request, std::move(model));
}

namespace {

// Removes `path` with its content; a failure is ignored.
void forks_remove_tree(const fs::path& path) {
  // The overload with an error_code does not throw on file system errors, so the clean-up cannot
  // displace the error being reported.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Steps 9.1 to 9.5 of a copy, on a worker: the parent's own folder copied
// through a staging folder into the copy's conversation folder.
TextResult<fs::path> forks_stage_copy(ProfileRuntime& runtime, const std::string& copy_id, const fs::path& source) {
  auto target = core::storage_paths::conversation_dir(runtime.config().profile_dir, copy_id);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path parent = target->parent_path();
  if (parent.empty()) return std::unexpected(std::string(kWorkdirNoParent));
  // Has to come before create_directories, which would follow a link in the path and create
  // folders behind it.
  if (auto unlinked = ensure_no_links_of_existing(parent); !unlinked) return std::unexpected(std::move(unlinked.error()));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(std::string(kWorkdirNotCreated));

  std::optional<fs::path> staging;
  // A name already taken is tried again with a new one, eight attempts at most; any other mkdir
  // error ends the loop at once.
  for (int attempt = 0; attempt < 8 && !staging; ++attempt) {
    // Staging lies beside the target, so the later rename stays within one parent folder.
    fs::path candidate = parent / ("fork-" + base::new_uuid_v4().substr(0, 6));
    if (::mkdir(candidate.c_str(), 0700) == 0) staging = std::move(candidate);
    else if (errno != EEXIST) break;
  }
  if (!staging) return std::unexpected(std::string(kStagingNotCreated));
  CopyCounters counters;
  if (auto copied = copy_work_directory(source, *staging, counters); !copied) {
    forks_remove_tree(*staging);
    return std::unexpected(std::move(copied.error()));
  }
  // Never onto a folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
    forks_remove_tree(*staging);
    return std::unexpected(std::string(kStagingNotMoved));
  }
  return std::move(*target);
}

boost::asio::awaitable<TextResult<std::string>> forks_copy_steps(std::shared_ptr<ProfileRuntime> runtime,
                                                                 const std::string& parent_id) {
  // 2-3. The parent and its engine context.
  auto conversation =
      runtime->with_store([&](core::Store& store) { return core::load_conversation(store, parent_id); });
  if (!conversation) co_return std::unexpected(conversation.error().display());
  auto binding =
      runtime->with_store([&](core::Store& store) { return core::engine_binding(store.connection(), parent_id); });
  if (!binding) co_return std::unexpected(binding.error().display());
  // With neither binding nor runs there is nothing on the engine to fork, so the store copy is
  // enough. Runs without a binding are refused, since their engine context could not be carried
  // over.
  if (!*binding) {
    if (!conversation->runs.empty()) co_return std::unexpected(std::string(kNoEngineContext));
    auto copied = runtime->with_store(
        [&](core::Store& store) { return core::fork_thread_public(store, parent_id, std::nullopt); });
    if (!copied) co_return std::unexpected(copied.error().display());
    co_return std::move(*copied);
  }
  // 4-7.
  if (!codex::check_engine_version((*binding)->engine_version)) co_return std::unexpected(std::string(kVersionRefused));
  // Chosen here, because the folder, the fork's binding and the EngineCopy need the same id before
  // the store records the copy.
  const std::string copy_id = base::new_uuid_v4();
  auto source = thread_directories(*runtime, parent_id);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (auto unlinked = ensure_no_links_of_existing(*source); !unlinked) co_return std::unexpected(std::move(unlinked.error()));
  auto projects = runtime->with_store(
      [&](core::Store& store) { return core::thread_project_directories(store.connection(), parent_id); });
  if (!projects) co_return std::unexpected(projects.error().display());

  // The working folder starts as the parent's, which suits a project conversation; step 9 replaces
  // it with the copied one. The two empty options leave selection and revert unset, so the last
  // run's model is used and no turn is cut off.
  ForkRequest request{std::move(*conversation), **binding, copy_id, *source, std::nullopt, std::nullopt};
  // 8. A project conversation shares its project folders.
  if (!projects->empty()) {
    // Only the error matters here; the resolved list is not used further.
    if (auto resolved = projects::resolve_directories(*runtime, *projects); !resolved) {
      co_return std::unexpected(std::move(resolved.error()));
    }
    auto fork = co_await fork_thread(runtime, std::move(request));
    // No folder was made on this path, so failures have nothing to remove, and the shared folders
    // must stay.
    if (!fork) co_return std::unexpected(std::move(fork.error()));
    const core::EngineCopy engine_copy{copy_id, fork->engine_thread_id, fork->engine_version};
    auto recorded = runtime->with_store(
        [&](core::Store& store) { return core::fork_thread_public(store, parent_id, engine_copy); });
    if (!recorded) co_return std::unexpected(recorded.error().display());
    co_return std::move(*recorded);
  }

  // 9. A conversation of its own folder gets a copy of it.
  auto context = runtime->launch_context();
  if (!context || context->workers == nullptr) co_return std::unexpected(std::string(kLaunchContextMissing));
  // The lambda holds its own copies of the runtime pointer, id and source, so the worker does not
  // depend on this frame. The copy blocks on disk work and therefore runs off the coroutine's own
  // thread.
  auto stage = [runtime, copy_id, source = *source] { return forks_stage_copy(*runtime, copy_id, source); };
  auto target = co_await context->workers->run_blocking(std::move(stage));
  if (!target) co_return std::unexpected(std::move(target.error()));
  request.cwd = *target;
  auto fork = co_await fork_thread(runtime, std::move(request));
  // Until the store has recorded the copy, nothing else refers to the new folder, so a failed fork
  // or a failed store call has to remove it.
  if (!fork) {
    forks_remove_tree(*target);
    co_return std::unexpected(std::move(fork.error()));
  }
  const core::EngineCopy engine_copy{copy_id, fork->engine_thread_id, fork->engine_version};
  // Unlike the project path, this call also passes the new folder, so that the copy gets its own
  // instead of the parent's.
  auto recorded = runtime->with_store(
      [&](core::Store& store) { return core::fork_thread(store, parent_id, engine_copy, *target); });
  if (!recorded) {
    forks_remove_tree(*target);
    co_return std::unexpected(recorded.error().display());
  }
  co_return std::move(*recorded);
}

}  // namespace

boost::asio::awaitable<TextResult<core::Thread>> copy_thread(std::shared_ptr<ProfileRuntime> runtime,
                                                             std::string parent_id) {
  // 1. Under the gate: nothing else at work, then the maintenance flag.
  std::optional<memories::MaintenanceGuard> maintenance;
  {
    // Held for this block only and released before the first co_await; during the long work the
    // maintenance flag stands in for it.
    auto gate = runtime->execution_gate().lock();
    if (auto busy = model_probe::busy_reason(*runtime)) co_return std::unexpected(std::move(*busy));
    if (runtime->closing()) co_return std::unexpected(std::string(kWaitForRuns));
    auto active = runtime->with_store([](core::Store& store) { return core::first_active_run(store); });
    if (!active) co_return std::unexpected(active.error().display());
    if (*active) co_return std::unexpected(std::string(kWaitForRuns));
    // Set while the gate is still held, so whoever takes the gate next already sees the flag, with
    // no gap after the check for active runs.
    runtime->memory_maintenance().store(true);
    maintenance.emplace(runtime->memory_maintenance());
  }

  // 2-10, then 11: the flag cleared and the revision published in any case.
  auto copied = co_await forks_copy_steps(runtime, parent_id);
  // A placeholder that both branches overwrite. Collecting the outcome instead of returning at
  // once lets failures pass through the reset and the publishing below as well.
  TextResult<core::Thread> outcome = std::unexpected(std::string());
  if (!copied) {
    outcome = std::unexpected(std::move(copied.error()));
  } else {
    auto thread =
        runtime->with_store([&](core::Store& store) { return core::load_thread(store.connection(), *copied); });
    outcome = thread ? TextResult<core::Thread>(std::move(*thread)) : std::unexpected(thread.error().display());
  }
  // The guard goes before the revision is published, so a reader that reacts to the revision does
  // not still find maintenance in progress.
  maintenance.reset();
  runtime->publish_revision();
  co_return outcome;
}

}  // namespace kestrova::runtime::thread_forks
