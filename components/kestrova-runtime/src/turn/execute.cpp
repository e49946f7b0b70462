/*
 * Carries one run through one engine turn and reports how it ended. run_turn prepares the working
 * directory, skills and instructions, resumes or starts the engine thread, stores its binding,
 * starts the turn and links it to the run before handing over to TurnLoop. Inside the loop,
 * background tasks post engine events, ticks, wake-ups and delivery results to one shared channel,
 * and a single coroutine takes them out one by one, so the turn state needs no lock of its own.
 * Engine events move the turn forward, while ticks poll the store for cancellation and for answers
 * to questions, and start follow-up deliveries. The order of preparation matters: a binding is
 * written after the thread's model is checked, and events are subscribed to before the turn
 * starts.
 */
#include "kestrova/runtime/turn/execute.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/agent/event_stream.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/codex/archive.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/question_responses.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/attachment_inputs.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/goals.hpp"
#include "kestrova/runtime/conversation/studio_context.hpp"
#include "kestrova/runtime/conversation/synchronous_questions.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/turn/events.hpp"
#include "kestrova/runtime/turn/native_events.hpp"
#include "kestrova/runtime/conversation/role_text.hpp"
#include "kestrova/runtime/turn/turn_state.hpp"

namespace kestrova::runtime::execute {

// Used by developer_instructions for a run that has no directories of its own when managed Python
// is configured.
const std::string_view kSessionEnvironment =
    "# 会话环境\n\n"
    "当前工作目录属于这个会话，追问可复用文件。执行环境已提供 Python，可使用普通终端和文件命令完成简单计算；"
    "需要研究工程依赖或源码时，按研究工程指导准备环境。\n\n"
    "终端调用保留完整返回，包括退出状态或仍在运行的会话 ID；尚未结束时继续等待，取得完整输出后再判断结果。\n\n"
    "临时文件放 `.tmp`，工作脚本和输出保存在工作区，追问可继续使用。\n";

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using TurnResult = TextResult<TurnOutcome>;
using Clock = std::chrono::steady_clock;

// Pace at which on_tick flushes pending events and rereads the run, so a cancellation is normally
// noticed within about this time when the loop is idle.
constexpr auto kTickPeriod = std::chrono::milliseconds(50);
// Counted from the moment the engine accepts the interrupt, not from the moment the run became
// cancelling.
constexpr auto kStopGrace = std::chrono::seconds(15);

// ---- The turn's channel -------------------------------------------------

struct ExecuteDelivered {
  // An error here ends the turn; success just frees the slot for the next attempt.
  TextResult<> result;
};
struct ExecuteEvent {
  // A stream error travels through the queue like an event, so events that arrived before it are
  // handled first.
  std::expected<agent::EngineEvent, agent::EventStreamError> event;
};
struct ExecuteTick {};
struct ExecuteWakeup {};
using ExecuteReady = std::variant<ExecuteDelivered, ExecuteEvent, ExecuteTick, ExecuteWakeup>;

// What the sources of the turn posted, in arrival order. A tick or a
// wake-up already waiting is not posted twice: a missed tick is skipped and
// a wake-up only makes the loop look again.
class ExecuteChannel {
 public:
  void post(ExecuteReady ready) {
    {
      // The flag and the queue change under the same lock, which keeps at most one tick and one
      // wake-up queued at a time.
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<ExecuteTick>(ready)) {
        if (tick_waiting_) return;
        tick_waiting_ = true;
      } else if (std::holds_alternative<ExecuteWakeup>(ready)) {
        if (wakeup_waiting_) return;
        wakeup_waiting_ = true;
      }
      // Events and delivery results have no such flag: they are queued without a limit and none is
      // dropped.
      queue_.push_back(std::move(ready));
    }
    ready_.notify_one();
  }

  asio::awaitable<ExecuteReady> wait_event_or_steer() {
    // The queue is checked again after each notification, so a wake that finds it empty simply
    // waits once more. The lock's scope closes before the co_await, because a mutex held across a
    // suspension would block the posting tasks.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          ExecuteReady front = std::move(queue_.front());
          queue_.pop_front();
          // Cleared when the entry is taken, not when it has been handled, so one further tick can
          // queue up while the loop is still working on this one.
          if (std::holds_alternative<ExecuteTick>(front)) tick_waiting_ = false;
          if (std::holds_alternative<ExecuteWakeup>(front)) wakeup_waiting_ = false;
          co_return front;
        }
      }
      co_await ready_.notified();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<ExecuteReady> queue_;
  bool tick_waiting_ = false;
  bool wakeup_waiting_ = false;
  base::Notify ready_;
};

// Forwards engine events until the stream fails or the transport closes. That last item is posted
// too, since it is what tells the loop to end.
asio::awaitable<void> execute_pump(std::shared_ptr<agent::EventSubscriber> subscriber,
                                   std::shared_ptr<ExecuteChannel> channel) {
  for (;;) {
    auto event = co_await subscriber->next_event();
    // Must be worked out before the next line moves the event away.
    const bool last = !event || std::holds_alternative<agent::TransportClosed>(*event);
    channel->post(ExecuteEvent{std::move(event)});
    if (last) co_return;
  }
}

// Posts the first tick at once and then keeps to a fixed grid of due times, so handling delays do
// not add up. It has no end of its own; TurnLoop::run aborts it.
asio::awaitable<void> execute_ticker(std::shared_ptr<ExecuteChannel> channel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    channel->post(ExecuteTick{});
    const auto now = Clock::now();
    // With due at 0 ms and now at 130 ms, due first becomes 50; 80 / 50 gives 1 whole period, so
    // 50 + 50 is added and the next tick falls at 150 ms, the first grid point after now.
    due += kTickPeriod;
    // Ticks missed while the loop was busy are skipped, not made up.
    if (due < now) due += (now - due) / kTickPeriod * kTickPeriod + kTickPeriod;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Turns follow-up notifications into channel entries, and runs until it is aborted.
asio::awaitable<void> execute_wakeups(std::shared_ptr<ProfileRuntime> runtime,
                                      std::shared_ptr<ExecuteChannel> channel) {
  for (;;) {
    co_await runtime->followup_notifier().notified();
    channel->post(ExecuteWakeup{});
  }
}

// Takes its arguments by value because it runs as its own task and outlives the on_tick call that
// spawned it. The result goes back through the channel, so the loop alone touches delivery_.
asio::awaitable<void> execute_delivery(std::shared_ptr<codex::AgentEngine> engine, std::string thread_id,
                                       std::string turn_id, std::shared_ptr<ProfileRuntime> runtime,
                                       core::Run run, std::shared_ptr<ExecuteChannel> channel) {
  auto result = co_await followups::deliver_pending(std::move(engine), std::move(thread_id), std::move(turn_id),
                                                    std::move(runtime), std::move(run));
  channel->post(ExecuteDelivered{std::move(result)});
}

// ---- Start of the turn --------------------------------------------------

bool execute_resumable(std::string_view version) {
  return std::ranges::find(kResumableVersions, version) != std::end(kResumableVersions);
}

// Returns a pointer into params, valid only while params lives unchanged. A non-object, a missing
// key and a value that is not a string all give nullptr.
const std::string* execute_text(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto found = params.find(key);
  return found != params.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Reads the run as it is stored now. Callers use it where the status may have changed since their
// own copy was taken.
TextResult<core::Run> execute_load_run(ProfileRuntime& runtime, std::string_view run_id) {
  auto loaded = runtime.with_store([&](core::Store& store) { return core::load_run(store, run_id); });
  if (!loaded) return std::unexpected(loaded.error().display());
  return std::move(*loaded);
}

// The research source of the turn's skill context: the thread's own
// worktree source when it exists, else the active source.
TextResult<std::optional<fs::path>> execute_skill_source(ProfileRuntime& runtime, const core::Run& run) {
  // With no active source the result is an empty path, not an error, and the worktree is not
  // looked up.
  if (!studio_context::active_research_source(runtime)) return std::optional<fs::path>();
  auto worktree = continuation::research_worktree_dir(runtime, run);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  // The error-code overload keeps is_directory from throwing; a path that cannot be examined
  // counts as absent and the active source is used.
  std::error_code ignored;
  const fs::path own = *worktree / "source";
  if (fs::is_directory(own, ignored)) return std::optional<fs::path>(own);
  return studio_context::active_research_source(runtime);
}

// ---- The loop -----------------------------------------------------------

class TurnLoop {
 public:
  TurnLoop(std::shared_ptr<ProfileRuntime> runtime, core::Run run, std::shared_ptr<codex::AgentEngine> engine,
           std::shared_ptr<agent::EventSubscriber> subscriber, std::string thread_id, std::string turn_id)
      : runtime_(std::move(runtime)),
        run_(std::move(run)),
        engine_(std::move(engine)),
        subscriber_(std::move(subscriber)),
        state_(run_.id, std::move(thread_id), std::move(turn_id)),
        channel_(std::make_shared<ExecuteChannel>()) {}

  // Starts the sources, runs the loop to its end, then stops the sources and flushes what is left.
  // The order lets the final flush run whether the loop ended with an outcome or an error.
  asio::awaitable<TurnResult> run() {
    auto executor = co_await asio::this_coro::executor;
    std::vector<base::TaskHandle<void>> sources;
    sources.push_back(base::spawn_task(executor, execute_pump(subscriber_, channel_)));
    sources.push_back(base::spawn_task(executor, execute_ticker(channel_)));
    sources.push_back(base::spawn_task(executor, execute_wakeups(runtime_, channel_)));
    TurnResult result = co_await loop(executor);
    // The ticker and the wake-up task never finish by themselves. Each source shares ownership of
    // the channel, so the channel stays valid while they wind down.
    for (auto& source : sources) source.abort();
    // An attempt still waiting for the engine is abandoned; its follow-up
    // stays sending until the end of the run settles it.
    if (delivery_) delivery_->abort();
    // A failed flush replaces even a successful outcome, so a turn is not reported as finished
    // when its last events could not be stored.
    if (auto flushed = native_events::flush_pending(state_, *runtime_); !flushed) {
      result = std::unexpected(std::move(flushed.error()));
    }
    co_return result;
  }

 private:
  // Handlers return nullopt to carry on; a value, be it an outcome or an error, ends the turn.
  asio::awaitable<TurnResult> loop(const asio::any_io_executor& executor) {
    for (;;) {
      ExecuteReady ready = co_await channel_->wait_event_or_steer();
      if (auto* delivered = std::get_if<ExecuteDelivered>(&ready)) {
        // Clearing the handle first lets a later tick start a new attempt, and on failure keeps
        // run() from aborting a task that has already reported.
        delivery_.reset();
        if (!delivered->result) co_return std::unexpected(std::move(delivered->result.error()));
      } else if (std::holds_alternative<ExecuteWakeup>(ready)) {
        continue;
      } else if (auto* arrived = std::get_if<ExecuteEvent>(&ready)) {
        if (!arrived->event) co_return std::unexpected(arrived->event.error().display());
        std::optional<TurnResult> ended = co_await on_event(*arrived->event);
        if (ended) co_return std::move(*ended);
      } else {
        std::optional<TurnResult> ended = co_await on_tick(executor);
        if (ended) co_return std::move(*ended);
      }
    }
  }

  asio::awaitable<std::optional<TurnResult>> on_event(agent::EngineEvent& event) {
    // These say nothing about the turn's progress, so they neither change the state nor force a
    // flush.
    if (std::holds_alternative<agent::StderrLine>(event) || std::holds_alternative<agent::ProtocolWarning>(event)) {
      co_return std::nullopt;
    }
    auto* notification = std::get_if<agent::Notification>(&event);
    // Deltas may gather between flushes. Anything else flushes first, so pending text is written
    // ahead of the event that followed it.
    if (!notification || !events::is_delta_method(notification->method)) {
      if (auto flushed = native_events::flush_pending(state_, *runtime_); !flushed) {
        co_return TurnResult(std::unexpected(std::move(flushed.error())));
      }
    }
    if (notification) {
      auto applied = events::apply_event(state_, *runtime_, notification->method, notification->params);
      if (!applied) co_return TurnResult(std::unexpected(std::move(applied.error())));
      // The outer value is the call's result, the inner one an optional final status; while the
      // inner one is empty the turn goes on. The notice travels with the status, so an earlier
      // refusal still shows in the outcome.
      if (*applied) co_return TurnResult(TurnOutcome{**applied, state_.notice});
      co_return std::nullopt;
    }
    if (std::holds_alternative<agent::TransportClosed>(event)) {
      // Reaching this point means the connection closed before any event gave the turn a final
      // status, so it counts as a failure.
      co_return TurnResult(std::unexpected(std::string(kConnectionLost)));
    }
    // std::get throws on any other alternative, so a new kind of EngineEvent needs its own branch
    // above this line.
    co_return co_await on_request(std::get<agent::ServerRequest>(event));
  }

  // Questions for this turn are registered and answered later from on_tick; other requests are
  // declined or rejected at once, so the engine is not left waiting for them.
  asio::awaitable<std::optional<TurnResult>> on_request(agent::ServerRequest& request) {
    if (request.method == "item/tool/requestUserInput") {
      const std::string* thread = execute_text(request.params, "threadId");
      const std::string* turn = execute_text(request.params, "turnId");
      // Both ids must be present and equal; a request that lacks either one is treated as
      // belonging to another turn.
      if (thread && turn && *thread == state_.thread_id && *turn == state_.turn_id) {
        // The status is reread because the run may have begun cancelling since the last tick, and
        // a question registered then would not be answered.
        auto run = execute_load_run(*runtime_, run_.id);
        if (!run) co_return TurnResult(std::unexpected(std::move(run.error())));
        if (run->status == core::RunStatus::running) {
          auto registered = synchronous_questions::register_question(*runtime_, state_.pending_questions, run_.id,
                                                                     state_.turn_id, request.id, request.params);
          if (!registered) co_return TurnResult(std::unexpected(std::move(registered.error())));
          co_return std::nullopt;
        }
      }
      // Not this turn's question, or the run no longer runs: declined, no notice.
      auto rejected = co_await engine_->reject_server_request(request.id);
      if (!rejected) co_return TurnResult(std::unexpected(rejected.error().display()));
      co_return std::nullopt;
    }
    // A method such as "x/fileChange/requestApproval" passes both tests and gets a regular reply
    // with the decision "decline". One with the same ending but neither inner word is rejected as
    // a request instead.
    const bool approval = request.method.ends_with("/requestApproval") &&
                          (request.method.find("commandExecution") != std::string::npos ||
                           request.method.find("fileChange") != std::string::npos);
    codex::EngineResult<void> answered;
    if (approval) {
      json decline = json::object();
      decline["decision"] = "decline";
      answered = co_await engine_->respond_server_request(request.id, std::move(decline));
    } else {
      answered = co_await engine_->reject_server_request(request.id);
    }
    if (!answered) co_return TurnResult(std::unexpected(answered.error().display()));
    // Set after the engine has taken the refusal; if sending it fails, the turn ends with that
    // error instead.
    state_.notice = std::string(kRefusedNotice);
    state_.refused = true;
    co_return std::nullopt;
  }

  // Does the periodic work in a fixed order: flush, stop deadline, run status, answers,
  // follow-ups. Cancellation comes before the last two, so a stopping run receives no new input.
  asio::awaitable<std::optional<TurnResult>> on_tick(const asio::any_io_executor& executor) {
    if (auto flushed = native_events::flush_pending(state_, *runtime_); !flushed) {
      co_return TurnResult(std::unexpected(std::move(flushed.error())));
    }
    if (stop_deadline_ && Clock::now() >= *stop_deadline_) {
      co_return TurnResult(std::unexpected(std::string(kStopTimedOut)));
    }
    auto run = execute_load_run(*runtime_, run_.id);
    if (!run) co_return TurnResult(std::unexpected(std::move(run.error())));
    if (run->status == core::RunStatus::cancelling) {
      // An unset deadline also means that no interrupt has been sent, so the engine is interrupted
      // once and later ticks just wait for its closing event or the deadline. If the interrupt is
      // accepted at 2 s, the first tick handled at 17 s or later fails the turn.
      if (!stop_deadline_) {
        auto interrupted = co_await engine_->turn_interrupt(state_.thread_id, state_.turn_id);
        if (!interrupted) co_return TurnResult(std::unexpected(interrupted.error().display()));
        stop_deadline_ = Clock::now() + kStopGrace;
      }
      co_return std::nullopt;
    }
    // In any other status the loop neither answers nor delivers, but keeps listening until the
    // engine ends the turn.
    if (run->status != core::RunStatus::running) co_return std::nullopt;
    // The loop body suspends while sending, yet the collection stays unchanged: on_request, which
    // registers questions, runs in this same coroutine and cannot start before on_tick returns.
    for (auto& [request_id, question] : state_.pending_questions) {
      if (question.answer_sent) continue;
      auto answer = runtime_->with_store([&](core::Store& store) {
        return core::question_responses::resolve_questions(store, run_.id, question.tool_call_key);
      });
      if (!answer) co_return TurnResult(std::unexpected(answer.error().display()));
      // No answer is stored yet; the question is looked up again on the next tick.
      if (!*answer) continue;
      // Marked before the send, so one answer is never sent twice, even if the send fails after
      // the engine has received it.
      question.answer_sent = true;
      auto sent = co_await engine_->respond_server_request(request_id, std::move(**answer));
      if (!sent) {
        co_return TurnResult(std::unexpected(std::string(kAnswerUnconfirmed) + sent.error().display()));
      }
    }
    // One attempt runs at a time. It gets the run just loaded, not the older copy in run_.
    if (!delivery_) {
      delivery_.emplace(base::spawn_task(
          executor, execute_delivery(engine_, state_.thread_id, state_.turn_id, runtime_, *run, channel_)));
    }
    co_return std::nullopt;
  }

  std::shared_ptr<ProfileRuntime> runtime_;
  // Must stay declared before state_, whose initializer reads run_.id; members are initialized in
  // declaration order.
  core::Run run_;
  std::shared_ptr<codex::AgentEngine> engine_;
  std::shared_ptr<agent::EventSubscriber> subscriber_;
  TurnState state_;
  std::shared_ptr<ExecuteChannel> channel_;
  // Holds a value from the spawn until the loop takes the matching ExecuteDelivered, which makes
  // it the guard against overlapping attempts.
  std::optional<base::TaskHandle<void>> delivery_;
  std::optional<Clock::time_point> stop_deadline_;
};

}  // namespace

// Joins the run's instructions in a fixed order: environment, goal, studio context, repair
// context, research section, identity. If any part fails, the whole text fails, so a thread never
// starts with a section silently left out.
TextResult<std::string> developer_instructions(ProfileRuntime& runtime, const core::Run& run) {
  auto directories =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (!directories) return std::unexpected(directories.error().display());
  std::string text;
  // Run directories take precedence: when there are any, the managed Python setting is not
  // consulted.
  if (!directories->empty()) {
    text = projects::run_context_text(*directories);
  } else if (runtime.config().managed_python) {
    text = kSessionEnvironment;
  } else {
    text = kNoPython;
  }
  auto goal = goals::goal_instructions(runtime, run.thread_id);
  if (!goal) return std::unexpected(std::move(goal.error()));
  text += "\n";
  text += *goal;
  auto studio = studio_context::run_context(runtime, run);
  if (!studio) return std::unexpected(std::move(studio.error()));
  text += *studio;
  auto repair = studio_repair::repair_context(runtime, run);
  if (!repair) return std::unexpected(std::move(repair.error()));
  text += *repair;
  const auto& market_note = runtime.functions().research_prompt_section;
  // A missing hook is an error, not an empty section.
  if (!market_note) return std::unexpected(std::string(kResearchPromptMissing));
  text += market_note(runtime);
  text += kIdentityPrefix;
  // Built as JSON so that ids are quoted and escaped properly. Run r1 in thread t1 gives
  // {"agentRunId":"r1","threadId":"t1"}.
  json identity = json::object();
  identity["agentRunId"] = run.id;
  identity["threadId"] = run.thread_id;
  text += identity.dump();
  return text;
}

// Keeps the fixed role text apart from the context that belongs to this run. The same options
// serve for resuming a thread and for starting one.
TextResult<codex::ThreadOptions> thread_settings(ProfileRuntime& runtime, const core::Run& run,
                                                 const fs::path& cwd) {
  auto developer = developer_instructions(runtime, run);
  if (!developer) return std::unexpected(std::move(developer.error()));
  codex::ThreadOptions options;
  options.cwd = cwd;
  options.base_instructions = std::string(role_text());
  options.runtime_context = std::move(*developer);
  return options;
}

base::Awaitable<TextResult<TurnOutcome>> run_turn(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                                  std::shared_ptr<codex::AgentEngine> engine) {
  if (auto started = co_await engine->initialize(); !started) co_return std::unexpected(started.error().display());
  auto cwd = continuation::turn_directory(*runtime, run);
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  auto source = execute_skill_source(*runtime, run);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (auto skills = co_await studio_context::load_skill_context(runtime, *engine, *cwd, std::move(*source));
      !skills) {
    co_return std::unexpected(std::move(skills.error()));
  }
  auto settings = thread_settings(*runtime, run, *cwd);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  auto binding = runtime->with_store(
      [&](core::Store& store) { return core::engine_binding(store.connection(), run.thread_id); });
  if (!binding) co_return std::unexpected(binding.error().display());
  codex::EngineThread thread;
  bool rebound = false;
  if (*binding) {
    // Checked before the engine is asked, so a thread from a version outside the list is not
    // touched.
    if (!execute_resumable((*binding)->engine_version)) co_return std::unexpected(std::string(kVersionRefused));
    // A copy, because the fallback below still needs the original settings to start a new thread.
    codex::ThreadOptions resume_settings = *settings;
    auto resumed = co_await engine->thread_resume((*binding)->engine_thread_id, std::move(resume_settings));
    if (!resumed) {
      // A first turn killed before the engine kept its thread leaves a binding to a thread the
      // engine has no history of. While nothing of the thread was answered, a new engine thread
      // takes its place; otherwise the context is lost and the user is told.
      core::StoreResult<bool> unanswered = false;
      // For any other resume error the flag stays false and the store is not asked, so the turn
      // ends with the resume message below.
      if (codex::archive::is_no_rollout(resumed.error(), (*binding)->engine_thread_id)) {
        unanswered = runtime->with_store(
            [&](core::Store& store) { return core::binding_unanswered(store.connection(), run.thread_id, run.id); });
      }
      if (!unanswered) co_return std::unexpected(unanswered.error().display());
      if (!*unanswered) {
        co_return std::unexpected(std::string(kResumeFailed) + resumed.error().display() +
                                  std::string(kResumeFailedEnd));
      }
      auto started = co_await engine->thread_start(std::move(*settings));
      if (!started) co_return std::unexpected(started.error().display());
      thread = std::move(*started);
      // Remembered for the binding step, which must then replace the stored binding instead of
      // confirming it.
      rebound = true;
    } else {
      // Carrying on in a different thread would attach this conversation to someone else's
      // history.
      if (resumed->thread_id != (*binding)->engine_thread_id) co_return std::unexpected(std::string(kOtherThread));
      thread = std::move(*resumed);
    }
  } else {
    auto started = co_await engine->thread_start(std::move(*settings));
    if (!started) co_return std::unexpected(started.error().display());
    thread = std::move(*started);
  }
  // Comes before the binding is written, so a thread with the wrong model or provider leaves the
  // stored binding as it was.
  if (thread.model != run.profile.model || thread.model_provider != run.profile.provider) {
    co_return std::unexpected(std::string(kModelMismatch));
  }
  // Three cases meet here: a replacement thread rebinds, a resumed thread with another engine
  // version is upgraded and then bound, and a new thread or one with the current version is bound
  // directly.
  auto bound = runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
    if (rebound) return core::rebind_unanswered(store, **binding, run.id, thread.thread_id, kEngineVersion);
    if (*binding && (*binding)->engine_version != kEngineVersion) {
      if (auto upgraded = core::upgrade_engine_binding(store, **binding, kEngineVersion); !upgraded) return upgraded;
    }
    return core::bind_engine_thread(store,
                                    core::EngineBinding{run.thread_id, thread.thread_id, std::string(kEngineVersion),
                                                        run.thread_id});
  });
  if (!bound) co_return std::unexpected(bound.error().display());

  // Taken before turn_start, so the subscription already exists when the turn's first events
  // arrive.
  auto subscriber = engine->events();
  auto current = execute_load_run(*runtime, run.id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The preparation above can take a while; a run cancelled meanwhile ends here without an engine
  // turn being started.
  if (current->status == core::RunStatus::cancelling) co_return TurnOutcome{core::RunStatus::cancelled, std::nullopt};
  auto admission = data_admission::admitted_on_workers(runtime);
  if (auto admitted = co_await std::move(admission); !admitted) {
    co_return std::unexpected(std::move(admitted.error()));
  }
  auto previous = runtime->with_store(
      [&](core::Store& store) { return core::current_engine_turn(store.connection(), run.id); });
  if (!previous) co_return std::unexpected(previous.error().display());
  std::vector<codex::TurnInput> input;
  // An engine turn already recorded for this run means the run is being continued, so a reconnect
  // text is sent in place of the run's own inputs, which would otherwise be submitted twice.
  if (*previous) {
    input.push_back(codex::TextInput{std::string(kReconnectText)});
  } else {
    auto own = attachments::run_inputs(*runtime, *current);
    if (!own) co_return std::unexpected(std::move(own.error()));
    input = std::move(*own);
  }
  auto turn = co_await engine->turn_start(thread.thread_id, std::move(input));
  if (!turn) co_return std::unexpected(turn.error().display());
  // A continuation is linked to the turn it follows; a first turn is simply recorded.
  auto linked = runtime->with_store([&](core::Store& store) {
    return *previous ? core::set_run_continuation(store, run.id, **previous, turn->id)
                     : core::record_run_turn(store, run.id, turn->id);
  });
  if (!linked) co_return std::unexpected(linked.error().display());
  // The store answered without an error but did not accept the link. The engine is already working
  // on the turn, so it is interrupted before the run is reported as cancelled.
  if (!*linked) {
    auto interrupted = co_await engine->turn_interrupt(thread.thread_id, turn->id);
    if (!interrupted) co_return std::unexpected(interrupted.error().display());
    co_return TurnOutcome{core::RunStatus::cancelled, std::nullopt};
  }
  // Published once the turn is linked, so whoever reacts by reading the store finds the link
  // there.
  runtime->publish_revision();
  TurnLoop loop(runtime, std::move(*current), engine, std::move(subscriber), thread.thread_id, turn->id);
  co_return co_await loop.run();
}

}  // namespace kestrova::runtime::execute
