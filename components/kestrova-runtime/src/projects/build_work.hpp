#pragma once

// The file work of research builds and checks, handed to the host's worker
// pool so that the coroutine threads never block on it. The work runs to its
// end even when the caller stops awaiting, so it owns what it touches. Name
// the work before awaiting it: this compiler destroys a lambda made inside an
// awaited expression twice.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/projects/research_build.hpp"

namespace kestrova::runtime::research_build {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_workers(const BuildHost& host, F work) {
  if (host.workers == nullptr) co_return work();
  co_return co_await host.workers->run_blocking(std::move(work));
}

}  // namespace kestrova::runtime::research_build
