#pragma once

// A run: one research turn of a thread, with its prompt, its model profile,
// its status and its outcome.
//
// A run built from a row of `runs` never has `reconnecting` or `recovery`:
// those two describe the live state of an active run, are filled in by the
// runtime only, and their keys are left out of the text when absent. Every
// other key is always written (absent values as null).

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_profile.hpp"

namespace kestrova::core {

// In this order: callers compare statuses by it. The first three are the
// active statuses, the last four the terminal ones.
enum class RunStatus { queued, running, cancelling, succeeded, failed, cancelled, interrupted };

// A pending automatic retry of an active run's turn.
struct RunRecovery {
  std::string id;  // this waiting period; handed back by `retry_now`
  std::int64_t retry_at = 0;
  std::string message;  // the failure that caused the wait, as shown to the user

  bool operator==(const RunRecovery&) const = default;
};

struct Run {
  std::optional<std::string> reconnecting;  // "正在重新连接" and the engine's progress
  std::optional<RunRecovery> recovery;
  std::string id;
  std::string thread_id;
  std::string client_request_id;
  RunStatus status = RunStatus::queued;
  ModelProfile profile;
  std::string prompt;
  std::optional<std::string> error;
  std::optional<std::string> retry_of;  // the run this one retries
  std::int64_t created_at = 0;
  std::int64_t content_schema = 0;  // 1: the reply is held by conversation items
  std::optional<std::int64_t> finished_at;

  bool operator==(const Run&) const = default;
};

// The spelling of `status` ("queued", ...).
std::string_view run_status_name(RunStatus status);
bool is_active(RunStatus status);
bool is_terminal(RunStatus status);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::RunStatus> {
  using E = kestrova::core::RunStatus;
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array spellings{
      spelling(E::queued, "queued"),       spelling(E::running, "running"), spelling(E::cancelling, "cancelling"),
      spelling(E::succeeded, "succeeded"), spelling(E::failed, "failed"),   spelling(E::cancelled, "cancelled"),
      spelling(E::interrupted, "interrupted"),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::RunRecovery> {
  using T = kestrova::core::RunRecovery;
  static constexpr std::string_view name = "RunRecovery";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("retry_at", &T::retry_at),
      field("message", &T::message),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Run> {
  using T = kestrova::core::Run;
  static constexpr std::string_view name = "Run";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("reconnecting", &T::reconnecting, omit_when_absent),
      field("recovery", &T::recovery, omit_when_absent),
      field("id", &T::id),
      field("thread_id", &T::thread_id),
      field("client_request_id", &T::client_request_id),
      field("status", &T::status),
      field("profile", &T::profile),
      field("prompt", &T::prompt),
      field("error", &T::error),
      field("retry_of", &T::retry_of),
      field("created_at", &T::created_at),
      field("content_schema", &T::content_schema),
      field("finished_at", &T::finished_at),
  };
};
