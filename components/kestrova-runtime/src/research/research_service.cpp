#include "kestrova/runtime/research/research_service.hpp"

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

ResearchService::State ResearchService::state(ProfileRuntime& runtime) {
  return running(runtime) ? State::running : State::stopped;
}

std::shared_ptr<ResearchService> ResearchService::running(ProfileRuntime& runtime) {
  auto& slots = runtime.slots();
  std::lock_guard lock(slots.research_mutex);
  return slots.research_service;
}

void ResearchService::install(ProfileRuntime& runtime, std::shared_ptr<ResearchService> service) {
  auto& slots = runtime.slots();
  std::lock_guard lock(slots.research_mutex);
  slots.research_service = std::move(service);
}

void ResearchService::stop(ProfileRuntime& runtime) {
  std::shared_ptr<ResearchService> stopped;
  {
    auto& slots = runtime.slots();
    std::lock_guard lock(slots.research_mutex);
    stopped = std::move(slots.research_service);
    slots.research_service.reset();
  }
  if (stopped) stopped->shut_down();
}

}  // namespace kestrova::runtime
