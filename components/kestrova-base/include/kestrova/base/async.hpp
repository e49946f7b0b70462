#pragma once

// The asynchronous primitives on Boost.Asio coroutines. Each is also available from its own header
// under kestrova/base/async/; include only what you use, since every one of them pulls in Asio.

#include "kestrova/base/async/broadcast.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/observable.hpp"
#include "kestrova/base/async/oneshot.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/worker_pool.hpp"
