/*
 * Owns one running engine process, from its launch through the opening handshake to its end.
 * Requests leave through the request path on stdin, while two reader tasks take stdout and stderr
 * and share the pending table and the event stream with the engine object. initialize() has to
 * succeed once before the engine counts as initialized. shutdown() ends the process in stages,
 * first by closing its input, then by killing it, and closes the transport only when the whole job
 * is empty.
 */
#include "kestrova/codex/engine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/codex/process_job.hpp"
#include "kestrova/codex/transport_readers.hpp"
#include "kestrova/platform/file_modes.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;

namespace {

constexpr auto kEngineExitPollInterval = std::chrono::milliseconds(10);

nlohmann::json initialize_params() {
  return {{"clientInfo", {{"name", "kestrova"}, {"title", "Kestrova"}, {"version", "0.3.3"}}},
          {"capabilities", {{"experimentalApi", true}}}};
}

// Whether the child ended within `limit`.
asio::awaitable<EngineResult<bool>> wait_for_exit(platform::ChildProcess& child, Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The status is read before the deadline is tested, so even a limit of zero notices a child
    // that has already ended.
    auto status = child.try_wait();
    if (!status) co_return std::unexpected(AgentError::transport(agent::IoError::os(status.error())));
    if (*status) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kEngineExitPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Completed here and not in the header, so the destructor, which destroys the owning unique_ptr,
// must also be defined in a place where this type is complete.
struct CodexEngine::Readers {
  base::TaskHandle<void> stdout_reader;
  base::TaskHandle<void> stderr_reader;
};

EngineResult<std::shared_ptr<CodexEngine>> CodexEngine::start(const asio::any_io_executor& executor,
                                                              EngineCommand command, EngineSettings settings) {
  std::optional<std::string> redaction;
  // The child gets the key through its environment, and the readers get the same text as their
  // redaction. An empty key is still set as a variable but gives no redaction, since there is no
  // text to look for.
  if (command.provider_key) {
    command.environment.set(kProviderKeyVariable, *command.provider_key);
    if (!command.provider_key->empty()) redaction = command.provider_key;
  }
  platform::SpawnOptions options{command.program, command.args, std::move(command.environment),
                                 command.working_directory};
  options.creation_mask = command.creation_mask;
  platform::ProcessJob job;
  auto spawned = job.spawn(options);
  if (!spawned) return std::unexpected(AgentError::spawn(agent::IoError::os(spawned.error())));
  return std::shared_ptr<CodexEngine>(
      new CodexEngine(std::move(settings), std::move(job), std::move(*spawned), executor, std::move(redaction)));
}

CodexEngine::CodexEngine(EngineSettings settings, platform::ProcessJob job, platform::SpawnedProcess spawned,
                         const asio::any_io_executor& executor, std::optional<std::string> redaction)
    : settings_(std::move(settings)),
      pending_table_(std::make_shared<PendingTable>()),
      events_(std::make_shared<EventStream>()),
      request_path_(std::make_unique<RequestPath>(executor, std::move(spawned.pipes.stdin_fd), settings_.request_timeout,
                                                  pending_table_)),
      job_(std::move(job)),
      child_(std::move(spawned.process)),
      process_id_(static_cast<std::uint32_t>(child_->pid())) {
  // Started in the body, once the members are in place. The readers receive shared pointers to the
  // table and the events, not a pointer to the engine, so they can outlive it while they read the
  // pipes to the end.
  readers_ = std::make_unique<Readers>(Readers{
      base::spawn_task(executor, transport_readers::read_stdout(
                                     {redaction, std::move(spawned.pipes.stdout_fd), pending_table_, events_})),
      base::spawn_task(executor,
                       transport_readers::read_stderr({redaction, std::move(spawned.pipes.stderr_fd), events_})),
  });
}

// The job goes first (killing the tree), then the child handle reaps the
// engine; the readers then see the end of the pipes and finish on their own.
CodexEngine::~CodexEngine() { (void)job_.terminate(); }

asio::awaitable<EngineResult<EngineInfo>> CodexEngine::initialize() {
  // Held over the whole handshake: a second concurrent call waits here and then gets
  // already_initialized instead of sending another request. After a failed attempt the flag is
  // still false, so a later call may try again.
  auto guard = co_await request_path_->initialized_lock().lock();
  if (request_path_->initialized_flag()) co_return std::unexpected(AgentError::already_initialized());
  auto result = co_await requests::await_response(*request_path_, "initialize", initialize_params());
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto info = read_record<EngineInfo>(*result);
  if (!info) co_return std::unexpected(AgentError::invalid_response("invalid initialize response"));
  const nlohmann::json initialized = {{"method", "initialized"}, {"params", nlohmann::json::object()}};
  // The notification follows the engine's answer, and the flag is set only after it was written;
  // code that tests the flag therefore never sees a half-finished handshake as done.
  auto sent = co_await requests::write_message(*request_path_, initialized);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  request_path_->initialized_flag() = true;
  // By its answer the engine has written its installation id, readable for
  // everyone whatever the creation mask: its home's own files are the
  // researcher's alone again (a few entries, nothing deeper).
  if (settings_.home) (void)platform::restrict_tree_to_owner(*settings_.home, 1);
  co_return std::move(*info);
}

std::shared_ptr<agent::EventSubscriber> CodexEngine::events() { return events_->subscribe(); }

asio::awaitable<EngineResult<void>> CodexEngine::end_process() {
  // Takes the child out before the first suspension. If a step below fails, a repeated shutdown
  // finds child_ empty, skips the waiting and goes straight to ending the job.
  std::optional<platform::ChildProcess> child = std::exchange(child_, std::nullopt);
  if (child) {
    auto exited = co_await wait_for_exit(*child, settings_.exit_grace);
    if (!exited) co_return std::unexpected(std::move(exited.error()));
    // The same grace is granted again after the kill. With an exit_grace of 2 s the whole function
    // can take about 6 s: 2 to leave unaided, 2 after the kill and 2 for the job to empty.
    if (!*exited) {
      if (auto killed = child->kill(); !killed) {
        co_return std::unexpected(AgentError::transport(agent::IoError::os(killed.error())));
      }
      exited = co_await wait_for_exit(*child, settings_.exit_grace);
      if (!exited) co_return std::unexpected(std::move(exited.error()));
      if (!*exited) co_return std::unexpected(AgentError::timeout("shutdown"));
    }
  }
  // Needed even when the engine left by itself, because processes it started may still be running
  // in the job.
  if (auto ended = job_.terminate(); !ended) {
    co_return std::unexpected(AgentError::transport(agent::IoError::os(ended.error())));
  }
  auto emptied = co_await base::with_timeout(process_job::wait_until_empty(job_), settings_.exit_grace);
  // Two layers: the outer result is empty on a timeout, the inner one holds the error of the wait
  // itself.
  if (!emptied) co_return std::unexpected(AgentError::timeout("execution/shutdown"));
  if (!*emptied) co_return std::move(*emptied);
  // Comes last, so requests are not given up while the process tree may still be alive. The error
  // returns above leave the transport open.
  close_transport(pending_table_, *events_);
  co_return EngineResult<void>();
}

asio::awaitable<EngineResult<void>> CodexEngine::shutdown() {
  // Input is closed before the grace period starts, so the engine can see the end of its input and
  // leave unaided. The lock then makes concurrent shutdowns run one after the other, as both would
  // change child_.
  co_await request_path_->close_stdin();
  auto guard = co_await child_lock_.lock();
  co_return co_await end_process();
}

}  // namespace kestrova::codex
