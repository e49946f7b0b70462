#pragma once

// One pass over the research activation queue while the profiles are held
// for an exclusive research update: the queued item is processed with the
// hold's runtime on a worker thread, and the hold is given back on every
// way out, so that new commands are accepted again however the pass ended.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::research_queue {

inline constexpr std::string_view kNotReady = "研究队列处理尚未就绪";
inline constexpr std::string_view kPassInterrupted = "研究队列处理被中断";

// Processes one queued item of the research queue on `runtime`. Blocking.
// The research services fill it in; until then it refuses with kNotReady.
TextResult<> process(ProfileRuntime& runtime, const nlohmann::json& item);

using Processor = std::function<TextResult<>(ProfileRuntime& runtime, const nlohmann::json& item)>;

// Runs `processor` (process by default) with the hold's runtime and `item`
// on `workers`, and answers its outcome; an exception of the processor, or
// a pool that drops the work, answers kPassInterrupted. The hold is
// released before the answer, in every case.
base::Awaitable<TextResult<>> run_pass(base::WorkerPool& workers, ProfileUpdateGuard hold, nlohmann::json item,
                                       Processor processor = process);

}  // namespace kestrova::runtime::research_queue
