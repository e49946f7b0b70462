#pragma once

// The research activation queue: checked candidates wait as entries
// "state/activation-queue/<short(queue id)>/candidate.json" of the research
// folder until a pass of the studio activates them, one at a time. An
// agent's entry mirrors its state and error into its request's status.json.
// Every file is replaced atomically. All of it blocks: call it on a worker.
//
// One pass runs while the profiles are held for an exclusive research
// update: no other command of any profile gets a lease (and no run is
// queued) until the activation ends, so a run can never meet the research
// service stopped by the activation.

#include <functional>
#include <optional>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::research_queue {

inline constexpr std::string_view kPassInterrupted = "研究队列处理被中断";
inline constexpr std::string_view kBaselineMoved = "账号工程已更新，请整合新基线后重新提交";
inline constexpr std::string_view kCandidateChanged = "检查通过后的候选源码发生变化，请重新检查后提交";
inline constexpr std::string_view kBacktestsRunning = "仍有策略正在回测";
inline constexpr std::string_view kStatusNotObject = "启用请求状态文件不是对象";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";
inline constexpr std::string_view kEntryUnreadable = "启用队列记录已损坏，已移出队列：";
// The queue ids of the agent's candidates: this, then the request folder's name.
inline constexpr std::string_view kAgentQueuePrefix = "agent-";

// Writes a new waiting entry for `candidate` under `queue_id` (1 to 128 of
// A-Z, a-z, 0-9, '-'); the same id again replaces its entry.
TextResult<> enqueue_candidate(ProfileRuntime& runtime, std::string_view queue_id, ResearchCandidate candidate);

// The oldest waiting entry (by created_ms, then by path). A candidate.json
// that cannot be read fails the call. One that was read but does not hold
// an entry is renamed candidate.json.corrupt and passed over, so that one
// bad file does not stop the queue for good; the agent's request of it is
// first given the state "failed" with kEntryUnreadable and the reason.
TextResult<std::optional<QueuedResearchActivation>> next_waiting(ProfileRuntime& runtime);

// Processes one entry: waits while runs are active or backtests run, marks a
// stale one, else activates it and records its origin.
TextResult<ActivationOutcome> process(ProfileRuntime& runtime, QueuedResearchActivation entry);

// Gives the entry `state` and `error`, writes it and its status, publishes
// the store revision; answers Failed with the text.
TextResult<ActivationOutcome> mark(ProfileRuntime& runtime, QueuedResearchActivation& entry, std::string_view state,
                                   std::string error);

// Copies the entry's state and error into its request's status.json (Agent
// origin only); every other key of the status stays.
TextResult<> write_status(const QueuedResearchActivation& entry);

// Writes the entry's candidate.json.
TextResult<> write_entry(const QueuedResearchActivation& entry);

using Processor = std::function<TextResult<ActivationOutcome>(ProfileRuntime& runtime, QueuedResearchActivation)>;

// Runs `processor` (process by default) with the hold's runtime and `entry`
// on `workers`, and answers its outcome; an exception of the processor, or
// a pool that drops the work, answers kPassInterrupted. The hold is
// released before the answer, in every case.
base::Awaitable<TextResult<ActivationOutcome>> run_pass(base::WorkerPool& workers, ProfileUpdateGuard hold,
                                                        QueuedResearchActivation entry, Processor processor = process);

}  // namespace kestrova::runtime::research_queue
