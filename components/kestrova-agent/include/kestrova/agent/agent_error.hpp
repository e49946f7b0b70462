#pragma once

// The error of every engine operation, with the display texts that other
// parts of the program show to users and store in failures.

#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kestrova::agent {

// An input/output error: one reported by the operating system (shown as its
// message and " (os error N)"), or one the program made itself (shown as its
// own text, such as "write zero").
struct IoError {
  std::error_code code;
  std::string own_text;

  static IoError os(std::error_code code) { return IoError{code, {}}; }
  static IoError os(int errno_value) { return IoError{{errno_value, std::generic_category()}, {}}; }
  static IoError made(std::string text) { return IoError{{}, std::move(text)}; }
  std::string display() const;
};

class AgentError {
 public:
  enum class Kind {
    Config,
    Spawn,
    Transport,
    Rpc,
    InvalidResponse,
    Timeout,
    ProcessTerminated,
    AlreadyInitialized,
    NotInitialized,
    ProcessStopped,
    ServerRequestGone,
    // A path of a request that is not UTF-8 text: nothing was sent.
    InvalidPath,
  };

  static AgentError config(std::string text) { return AgentError(Kind::Config, std::move(text)); }
  static AgentError spawn(IoError io) { return AgentError(Kind::Spawn, std::move(io)); }
  static AgentError transport(IoError io) { return AgentError(Kind::Transport, std::move(io)); }
  // `code` is the engine's code value as sent (null when it sent none).
  static AgentError rpc(std::string message, nlohmann::json code, std::optional<nlohmann::json> data);
  static AgentError invalid_response(std::string text) { return AgentError(Kind::InvalidResponse, std::move(text)); }
  // `method` is the method name or label of what timed out.
  static AgentError timeout(std::string method) { return AgentError(Kind::Timeout, std::move(method)); }
  static AgentError process_terminated() { return AgentError(Kind::ProcessTerminated, std::string()); }
  static AgentError already_initialized() { return AgentError(Kind::AlreadyInitialized, std::string()); }
  static AgentError not_initialized() { return AgentError(Kind::NotInitialized, std::string()); }
  static AgentError process_stopped() { return AgentError(Kind::ProcessStopped, std::string()); }
  static AgentError server_request_gone() { return AgentError(Kind::ServerRequestGone, std::string()); }
  static AgentError invalid_path() { return AgentError(Kind::InvalidPath, std::string()); }

  Kind kind() const { return kind_; }
  // The carried text: of Config and InvalidResponse, the method of Timeout,
  // the message of Rpc; empty for the others.
  const std::string& text() const { return text_; }
  // Of Spawn and Transport.
  const IoError& io() const { return io_; }
  // Of Rpc.
  const nlohmann::json& code() const { return code_; }
  const std::optional<nlohmann::json>& data() const { return data_; }

  std::string display() const;

 private:
  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  AgentError(Kind kind, IoError io) : kind_(kind), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  IoError io_;
  nlohmann::json code_;
  std::optional<nlohmann::json> data_;
};

}  // namespace kestrova::agent
