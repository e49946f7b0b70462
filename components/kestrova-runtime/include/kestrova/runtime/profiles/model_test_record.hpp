#pragma once

// The runtime's slot of the model probe: the record of its current or last
// model test, in memory only, and the status the front end polls. The probe
// (models/model_probe.hpp) writes it; the runtime only holds it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/base/json.hpp"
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

// The running or last finished test of one runtime, under the runtime's
// model test mutex. `cancel` keeps a wake-up given before the test waits on
// it.
struct ModelTestRecord {
  ModelTestStatus status;
  std::string fingerprint;  // model_probe::fingerprint of what is tested
  std::shared_ptr<base::Notify> cancel;
  bool cancel_requested = false;
};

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
