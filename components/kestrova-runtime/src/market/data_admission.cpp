#include "kestrova/runtime/market/data_admission.hpp"

namespace kestrova::runtime {

TextResult<> data_admission::admitted(ProfileRuntime& runtime) { return runtime.check_research_data(); }

void research_data::reset(ProfileRuntime& runtime, std::shared_ptr<DataService> service) {
  runtime.set_research_data(std::move(service));
}

}  // namespace kestrova::runtime
