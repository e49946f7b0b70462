#pragma once

// Market-data admission for coroutines. data_admission::admitted blocks: it
// holds the research-data mutex across the data service's refresh, which
// reads the location record, the index and a manifest and asks the size of
// every installed object. A coroutine runs it with admitted_on_workers, on
// the worker pool (runtime_workers::run), and waits there instead.

#include <memory>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::data_admission {

base::Awaitable<TextResult<>> admitted_on_workers(std::shared_ptr<ProfileRuntime> runtime);

}  // namespace kestrova::runtime::data_admission
