#pragma once

// The model probe: one end-to-end test of a model configuration through a
// private engine and a private gateway. This header holds what other
// modules read of it: the status the front end polls, the runtime's test
// record, and the fingerprint that ties a finished test to the configuration
// and credential it tested.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_test.hpp"

namespace kestrova::base {
class Notify;
}  // namespace kestrova::base

namespace kestrova::runtime {

enum class ModelTestState : unsigned char { testing, passed, failed, cancelled };

// What test_model and model_test_status answer: the test's id (a UUID v4),
// its state, and its result once it has ended (written null while testing).
struct ModelTestStatus {
  std::string id;
  ModelTestState status = ModelTestState::testing;
  std::optional<core::ModelTestResult> result;
};

// The running or last finished test of one runtime, in memory only, under
// the runtime's model test mutex. `cancel` keeps a wake-up given before the
// test waits on it.
struct ModelTestRecord {
  ModelTestStatus status;
  std::string fingerprint;  // model_probe::fingerprint of what is tested
  std::shared_ptr<base::Notify> cancel;
  bool cancel_requested = false;
};

namespace model_probe {

// SHA-256, as 64 lower-case hex digits, of the configuration's compact JSON
// with `id` and `version` emptied, a zero byte, and the credential text. Two
// drafts with the same fields and the same credential give the same value
// whatever version they were made from.
std::string fingerprint(const core::ModelConfig& config, std::string_view credential_text);

}  // namespace model_probe
}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::EnumDescribe<kestrova::runtime::ModelTestState> {
  using E = kestrova::runtime::ModelTestState;
  static constexpr std::string_view name = "ModelTestState";
  static constexpr std::array spellings{spelling(E::testing, "testing"), spelling(E::passed, "passed"),
                                        spelling(E::failed, "failed"), spelling(E::cancelled, "cancelled")};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::ModelTestStatus> {
  using T = kestrova::runtime::ModelTestStatus;
  static constexpr std::string_view name = "ModelTestStatus";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("status", &T::status),
      field("result", &T::result),
  };
};
