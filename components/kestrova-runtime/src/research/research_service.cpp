#include "kestrova/runtime/research/research_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>
#include <utility>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_client.hpp"
#include "kestrova/runtime/research/research_environment.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::TextResult;

namespace {

constexpr std::string_view kModule = "kestrova_research.service";
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The library runs end only by themselves or by their time limit.
const std::atomic<bool> kNeverCancelled{false};

// 64 lowercase hex characters: two version-4 UUIDs without their hyphens.
std::string research_new_token() {
  std::string token = base::new_uuid_v4() + base::new_uuid_v4();
  std::erase(token, '-');
  return token;
}

// Ends everything in the job and reaps the child.
void research_end_job(core::project_git::JobProcess& process) {
  (void)process.job.terminate();
  (void)process.child.process.wait();
}

platform::SpawnOptions research_library_command(const fs::path& interpreter, std::string_view command,
                                                const fs::path& library) {
  platform::SpawnOptions options = research_environment::child_command(interpreter);
  options.args = {"-m", std::string(kModule), std::string(command), "--data", library.string()};
  return options;
}

// The port of an announcement line.
TextResult<std::uint16_t> research_announced_port(const std::string& line) {
  nlohmann::json announcement;
  try {
    announcement = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!announcement.is_object()) return std::unexpected(std::string(kResearchInvalidPort));
  auto port = announcement.find("port");
  if (port == announcement.end() || !port->is_number_unsigned()) {
    return std::unexpected(std::string(kResearchInvalidPort));
  }
  const auto value = port->get<std::uint64_t>();
  if (value < 1 || value > 65535) return std::unexpected(std::string(kResearchInvalidPort));
  return static_cast<std::uint16_t>(value);
}

// Takes the service out of the slot when it is still `expected` (any
// service when `expected` is null); answers what was taken.
std::shared_ptr<ResearchService> research_take(ProfileRuntime& runtime, const ResearchService* expected) {
  auto& slots = runtime.slots();
  std::lock_guard lock(slots.research_mutex);
  if (expected != nullptr && slots.research_service.get() != expected) return nullptr;
  return std::exchange(slots.research_service, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The running service.

RunningService::RunningService(core::project_git::JobProcess process, log_file::LogFile log,
                               core::CacheLease query_cache, core::CacheLease environment_cache, std::string address,
                               std::string token, Clock::duration stop_grace)
    : process_(std::move(process)),
      log_(std::move(log)),
      query_cache_(std::move(query_cache)),
      environment_cache_(std::move(environment_cache)),
      address_(std::move(address)),
      token_(std::move(token)),
      stop_grace_(stop_grace) {}

RunningService::~RunningService() { shut_down(); }

std::expected<nlohmann::json, std::string> RunningService::execute(std::string_view operation,
                                                                   const nlohmann::json& args) {
  nlohmann::json body = research_service::operation_body(operation, args);
  return research_service::execute_on_thread(address_, token_, std::move(body));
}

std::expected<std::string, std::string> RunningService::execute_text(std::string_view operation,
                                                                      const nlohmann::json& args) {
  nlohmann::json body = research_service::operation_body(operation, args);
  return research_service::execute_text_on_thread(address_, token_, std::move(body));
}

void RunningService::shut_down() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  // Its input closed first: a service that ends on that finishes what it was
  // writing; one that does not is killed once the grace has passed.
  process_.child.pipes.stdin_fd.reset();
  const auto deadline = Clock::now() + stop_grace_;
  for (;;) {
    auto status = process_.child.process.try_wait();
    if (!status || *status) break;
    if (Clock::now() >= deadline) {
      (void)process_.child.process.kill();
      break;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  (void)process_.child.process.wait();
  query_cache_.reset();
  environment_cache_.reset();
  log_.reset();
  // Whatever the service started ends with its job.
  (void)process_.job.terminate();
  process_.job = platform::ProcessJob();
}

TextResult<bool> RunningService::exited() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return true;
  auto status = process_.child.process.try_wait();
  if (!status) return std::unexpected(status.error().message());
  return status->has_value();
}

int RunningService::pid() const { return process_.child.process.pid(); }

// ---------------------------------------------------------------------------
// The slot.

TextResult<std::shared_ptr<RunningService>> ResearchService::launch(const fs::path& interpreter,
                                                                    const fs::path& library, const fs::path& log,
                                                                    core::CacheLease query_cache,
                                                                    core::CacheLease environment_cache,
                                                                    ResearchServiceLimits limits) {
  // 1-2. The token and the log.
  std::string token = research_new_token();
  auto opened = log_file::open(log);
  if (!opened) return std::unexpected(std::move(opened.error()));

  // 3. The serve command, its input a pipe kept here and its errors the log's.
  platform::SpawnOptions command = research_environment::child_command(interpreter);
  command.args = {"-m", std::string(kModule), "serve", "--data", library.string(), "--cache",
                  query_cache.path().string()};
  command.stdin_file.reset();
  command.environment.set("MIRVRESEARCH_TOKEN", token);
  command.environment.set("MIRVRESEARCH_DATA", library.string());
  auto errors = opened->duplicate();
  if (!errors) return std::unexpected(std::move(errors.error()));
  command.stderr_descriptor = errors->get();
  auto started = core::project_git::spawn_in_job(command);
  errors->reset();
  if (!started) return std::unexpected(std::move(started.error()));

  // 4-6. The announcement, read on a thread of its own.
  if (!started->child.pipes.stdout_fd.valid()) return std::unexpected(std::string(kResearchStartFailed));
  auto channel = std::make_shared<research_service::StartupChannel>();
  try {
    research_service::start_startup_reader(started->child.pipes.stdout_fd.release(), channel);
  } catch (const std::system_error&) {
    research_end_job(*started);
    return std::unexpected(std::string(kResearchStartFailed));
  }
  auto line = channel->receive_for(limits.announcement);
  channel.reset();
  auto failed = [&](std::string text) -> TextResult<std::shared_ptr<RunningService>> {
    research_end_job(*started);
    return std::unexpected(std::move(text));
  };
  if (!line) return failed(std::string(kResearchStartTimedOut));
  if (!*line) return failed(std::move(line->error()));

  // 7-8. Its port.
  auto port = research_announced_port(**line);
  if (!port) return failed(std::move(port.error()));
  std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/rpc";
  return std::make_shared<RunningService>(std::move(*started), std::move(*opened), std::move(query_cache),
                                          std::move(environment_cache), std::move(address), std::move(token),
                                          limits.stop_grace);
}

TextResult<> ResearchService::ensure_started(ProfileRuntime& runtime, bool during_activation,
                                             ResearchServiceLimits limits) {
  std::lock_guard start(runtime.slots().research_start_mutex);
  // 1-2. Not while closing; a live service is kept, an ended one let go.
  if (runtime.closing()) return std::unexpected(std::string(kResearchClosing));
  if (auto service = running(runtime)) {
    auto ended = service->exited();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (!*ended) return {};
    if (auto taken = research_take(runtime, service.get())) taken->shut_down();
  }

  // 3-4. The active source and its environment.
  auto source = studio_context::active_research_source(runtime);
  if (!source) return std::unexpected(std::string(kResearchNotReady));
  auto environment = research_environment::prepare_environment(runtime, *source);
  if (!environment) return std::unexpected(std::move(environment.error()));

  // 5-7. The library: no start while it is being activated or awaits its
  // recovery; created when its database is missing; seeded at every start.
  const ProfileConfig& config = runtime.config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  const fs::path log = paths.logs / "service.log";
  struct stat info {};
  const fs::path marker = paths.library / "maintenance.json";
  if (!during_activation && ::stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return std::unexpected(std::string(kResearchMaintenance));
  }
  // A migration carries its mark from before it starts until it has succeeded: a database
  // that a killed migration left half made (it exists from the migration's first statement on)
  // is made again from nothing rather than taken for a library. Only a missing database is
  // migrated here, so what the mark finds holds nothing but the cut-short migration's tables.
  const fs::path database = paths.library / "library.sqlite";
  const fs::path mark = paths.library / kMigrationMark;
  const bool cut_short = ::lstat(mark.c_str(), &info) == 0;
  if (::stat(database.c_str(), &info) != 0 || cut_short) {
    std::error_code error;
    fs::create_directories(paths.library, error);
    if (error) return std::unexpected(core::describe_error(error));
    if (cut_short) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(paths.library / (std::string("library.sqlite") + suffix), error);
        if (error) return std::unexpected(core::describe_error(error));
      }
    }
    if (auto marked = core::write_text_atomically(mark, [] { return TextResult<std::string>("{}"); }); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    auto migrated = research_environment::run_logged(
        research_library_command(environment->interpreter, "migrate", paths.library), log, kNeverCancelled);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::describe_error(std::error_code(errno, std::system_category())));
    }
  }
  if (!during_activation) {
    auto seeded = research_environment::run_logged(
        research_library_command(environment->interpreter, "seed", paths.library), log, kNeverCancelled);
    if (!seeded) return std::unexpected(std::move(seeded.error()));
  }

  // 8-9. A fresh query cache, and the service.
  auto queries = core::storage_paths::ensure_cache_directory(paths.cache / "queries", base::new_uuid_v4(), true);
  if (!queries) return std::unexpected(std::move(queries.error()));
  auto launched = launch(environment->interpreter, paths.library, log, std::move(*queries),
                         std::move(environment->directory), limits);
  if (!launched) return std::unexpected(std::move(launched.error()));
  install(runtime, std::move(*launched));
  return {};
}

ResearchService::State ResearchService::state(ProfileRuntime& runtime) {
  return running(runtime) ? State::running : State::stopped;
}

std::shared_ptr<ResearchService> ResearchService::running(ProfileRuntime& runtime) {
  auto& slots = runtime.slots();
  std::lock_guard lock(slots.research_mutex);
  return slots.research_service;
}

void ResearchService::install(ProfileRuntime& runtime, std::shared_ptr<ResearchService> service) {
  auto& slots = runtime.slots();
  std::lock_guard lock(slots.research_mutex);
  slots.research_service = std::move(service);
}

void ResearchService::stop(ProfileRuntime& runtime) {
  std::lock_guard start(runtime.slots().research_start_mutex);
  if (auto stopped = research_take(runtime, nullptr)) stopped->shut_down();
}

}  // namespace kestrova::runtime
