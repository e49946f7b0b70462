/*
 * Sends one request to the operation named by its top-level key and returns that operation's
 * reply. Keys are tried in a fixed order and the first hit wins, so a request with both `research`
 * and `goal` is treated as research. The capability is checked before an operation starts, either
 * here or in the plane that gets the whole request. Requests refused here end with an error text,
 * whereas a failed research or search call becomes a tool error result.
 */
#include "kestrova/runtime/tools/tool_dispatch.hpp"

#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/runtime/tools/goal_plane.hpp"
#include "kestrova/runtime/tools/open_content_plane.hpp"
#include "kestrova/runtime/tools/questions_plane.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime::registration {

namespace asio = boost::asio;
using nlohmann::json;
using tool_protocol::constant_time_eq;

namespace {

// A top-level `capability` that is missing or not a string counts as the
// empty text, which never matches.
std::string top_level_capability(const json& request) {
  const auto found = request.find("capability");
  return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

asio::awaitable<std::expected<json, std::string>> route_request(std::shared_ptr<ToolRuntime> runtime,
                                                                std::string run_id, std::string capability,
                                                                json request) {
  // Every awaitable below is made in a statement of its own: GCC 12 destroys
  // temporaries of a co_await expression twice.
  const auto has = [&](const char* key) { return request.is_object() && request.contains(key); };

  if (has("research")) {
    if (!constant_time_eq(top_level_capability(request), capability)) {
      co_return std::unexpected(std::string(kResearchCapabilityInvalid));
    }
    auto research = runtime->research(std::move(run_id), std::move(request["research"]));
    auto outcome = co_await std::move(research);
    co_return outcome ? tool_protocol::tool_result(*outcome) : tool_protocol::tool_error(outcome.error());
  }
  // This plane and the questions plane parse the request and check the capability themselves, so
  // both values are passed on whole.
  if (has("open_content")) {
    auto plane = open_content_plane::open_content(std::move(runtime), std::move(run_id), std::move(capability),
                                                  std::move(request));
    co_return co_await std::move(plane);
  }
  if (has("questions")) {
    auto plane =
        questions_plane::questions(std::move(runtime), std::move(run_id), std::move(capability), std::move(request));
    co_return co_await std::move(plane);
  }
  if (has("goal")) {
    auto parsed = base::json::from_value<tool_protocol::GoalRequest>(request);
    if (!parsed) co_return std::unexpected(std::string(kGoalRequestInvalid));
    if (!constant_time_eq(parsed->capability, capability)) {
      co_return std::unexpected(std::string(kGoalCapabilityInvalid));
    }
    // Only the parsed goal goes on: the capability is settled here, and `update_goal` does not
    // check it.
    auto plane = goal_plane::update_goal(std::move(runtime), std::move(run_id), std::move(parsed->goal));
    co_return co_await std::move(plane);
  }
  if (has("search")) {
    auto parsed = base::json::from_value<tool_protocol::WebSearchRequest>(request);
    if (!parsed) co_return std::unexpected(std::string(kSearchRequestInvalid));
    if (!constant_time_eq(parsed->capability, capability)) {
      co_return std::unexpected(std::string(kSearchCapabilityInvalid));
    }
    auto search = runtime->web_search(std::move(run_id), std::move(*parsed));
    auto outcome = co_await std::move(search);
    // Passed on as it comes, unlike the research outcome, which is wrapped by `tool_result`.
    co_return outcome ? std::move(*outcome) : tool_protocol::tool_error(outcome.error());
  }
  if (has("source")) co_return std::unexpected(std::string(kSourceWithdrawn));
  // A request that is not a JSON object ends here too, since `has` is false for each key.
  co_return std::unexpected(std::string(kUnknownOperation));
}

}  // namespace kestrova::runtime::registration
