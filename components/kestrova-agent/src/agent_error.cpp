/*
 * Turns engine errors into display text, and converts request identifiers between JSON and a typed
 * variant. An error wrapping an I/O failure delegates to the text of its IoError. Identifiers keep
 * their JSON kind through reading, comparing, hashing and writing back.
 */
#include "kestrova/agent/agent_error.hpp"

#include <cmath>
#include <functional>

#include "kestrova/agent/request_id.hpp"
#include "kestrova/base/json_writer.hpp"

namespace kestrova::agent {

// Own text wins over a code, and with neither set the result is empty. On Linux, errno 2 gives "No
// such file or directory (os error 2)".
std::string IoError::display() const {
  if (!own_text.empty() || !code) return own_text;
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

AgentError AgentError::rpc(std::string message, nlohmann::json code, std::optional<nlohmann::json> data) {
  AgentError error(Kind::Rpc, std::move(message));
  error.code_ = std::move(code);
  error.data_ = std::move(data);
  return error;
}

std::string AgentError::display() const {
  switch (kind_) {
    case Kind::Config: return "配置错误：" + text_;
    case Kind::Spawn: return "failed to start agent engine: " + io_.display();
    case Kind::Transport: return "agent transport I/O failed: " + io_.display();
    case Kind::Rpc: {
      std::string code;
      // The code may be any JSON kind, so it is written as JSON; an absent one is null.
      base::json::Writer(code).write_value(code_);
      return "agent protocol returned error " + code + ": " + text_;
    }
    case Kind::InvalidResponse: return "agent protocol response was invalid: " + text_;
    case Kind::Timeout: return "agent request " + text_ + " timed out";
    case Kind::ProcessTerminated: return "agent process terminated while a request was pending";
    case Kind::AlreadyInitialized: return "agent engine is already initialized";
    case Kind::NotInitialized: return "agent engine has not been initialized";
    case Kind::ProcessStopped: return "agent process already stopped";
    case Kind::ServerRequestGone: return "server request is no longer pending";
    case Kind::InvalidPath: return "path contains invalid UTF-8 characters";
  }
  return {};
}

std::expected<RequestId, std::string> RequestId::from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned: return RequestId(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto number = value.get<std::int64_t>();
      // The JSON library can also hold a non-negative number as signed, as when built from an int.
      // Storing 5 as unsigned here makes it equal to a parsed 5, since variants holding different
      // alternatives never compare equal.
      if (number >= 0) return RequestId(static_cast<std::uint64_t>(number));
      return RequestId(number);
    }
    case nlohmann::json::value_t::number_float: {
      double number = value.get<double>();
      if (std::isfinite(number)) return RequestId(number);
      break;
    }
    case nlohmann::json::value_t::string: return RequestId(value.get<std::string>());
    default: break;
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum RequestId"));
}

nlohmann::json RequestId::to_json() const {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value_);
}

// Mixing in the alternative's index fits equality, which also tells 1 from 1.0.
std::size_t RequestIdHash::operator()(const RequestId& id) const {
  return std::visit(
      [&](const auto& v) { return std::hash<std::decay_t<decltype(v)>>()(v) * 31 + id.value().index(); },
      id.value());
}

}  // namespace kestrova::agent
