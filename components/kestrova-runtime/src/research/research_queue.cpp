#include "kestrova/runtime/research/research_queue.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"

namespace kestrova::runtime::research_queue {

TextResult<> process(ProfileRuntime&, const nlohmann::json&) { return std::unexpected(std::string(kNotReady)); }

boost::asio::awaitable<TextResult<>> run_pass(base::WorkerPool& workers, ProfileUpdateGuard hold, nlohmann::json item,
                                              Processor processor) {
  // The hold goes with the work: released when the work ends, or with the
  // work when the pool drops it. This task only lets go of its share, so
  // that it never releases the hold under work that still runs (the wait
  // can end by an abort while the work goes on).
  auto owned = std::make_shared<std::optional<ProfileUpdateGuard>>(std::move(hold));
  auto work = [owned, item = std::move(item), processor = std::move(processor)]() -> TextResult<> {
    TextResult<> outcome = std::unexpected(std::string(kPassInterrupted));
    try {
      outcome = processor((*owned)->runtime(), item);
    } catch (...) {
      outcome = std::unexpected(std::string(kPassInterrupted));
    }
    owned->reset();
    return outcome;
  };
  std::optional<TextResult<>> outcome;
  try {
    outcome = co_await workers.run_blocking(std::move(work));
  } catch (...) {
  }
  owned.reset();
  if (!outcome) co_return std::unexpected(std::string(kPassInterrupted));
  co_return std::move(*outcome);
}

}  // namespace kestrova::runtime::research_queue
