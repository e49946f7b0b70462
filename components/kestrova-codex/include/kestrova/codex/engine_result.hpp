#pragma once

// The result type of the engine client's operations, without the transport:
// what the record modules (configuration, state folder, samples) need. It
// pulls in no Asio (docs/BUILD.md).

#include <expected>

#include "kestrova/agent/agent_error.hpp"
#include "kestrova/agent/request_id.hpp"

namespace kestrova::codex {

using agent::AgentError;
using agent::RequestId;

template <class T>
using EngineResult = std::expected<T, AgentError>;

}  // namespace kestrova::codex
