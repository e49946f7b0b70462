#include "kestrova/runtime/research/research_data.hpp"

#include <utility>

namespace kestrova::runtime::research_data {

void reset(ProfileRuntime& runtime, std::shared_ptr<DataReadiness> service) {
  runtime.set_research_data(std::move(service));
}

}  // namespace kestrova::runtime::research_data
