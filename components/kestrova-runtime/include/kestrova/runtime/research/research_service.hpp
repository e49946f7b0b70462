#pragma once

// The research service of a profile's active research project as the runtime
// holds it: a slot of the runtime's services that the research subsystem
// fills when it has started the service's process and empties when it stops
// it. An empty slot is the state "stopped": no research service runs. The
// slot is read and replaced under the runtime's research mutex, which is
// never held while the service works.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::runtime {

class ProfileRuntime;

class ResearchService {
 public:
  enum class State : std::uint8_t { stopped, running };

  virtual ~ResearchService() = default;

  // Sends one operation with its JSON arguments and waits for the JSON reply.
  virtual std::expected<nlohmann::json, std::string> execute(std::string_view operation,
                                                             const nlohmann::json& args) = 0;
  // Ends the service's process.
  virtual void shut_down() = 0;

  // The state of the runtime's research service.
  static State state(ProfileRuntime& runtime);
  // The running service, none while it is stopped.
  static std::shared_ptr<ResearchService> running(ProfileRuntime& runtime);
  // Puts a started service into the slot (the research subsystem's start).
  static void install(ProfileRuntime& runtime, std::shared_ptr<ResearchService> service);
  // Makes the state "stopped" and shuts the service that ran down.
  static void stop(ProfileRuntime& runtime);
};

}  // namespace kestrova::runtime
