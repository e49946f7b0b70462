/*
 * Checks an `open_content` request, has the runtime accept the presentation on a worker, and
 * describes the accepted target in a JSON answer. That answer says only that the request is
 * queued. A request that does not parse comes back as an error text, while a wrong capability or a
 * refused presentation comes back as a tool error result.
 */
#include "kestrova/runtime/tools/open_content_plane.hpp"

#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime::open_content_plane {

namespace asio = boost::asio;
using nlohmann::json;

json queued_answer(const AcceptedPresentation& presentation) {
  json target = json::object();
  if (const auto* file = std::get_if<FileTarget>(&presentation.target)) {
    target["kind"] = "file";
    target["path"] = file->path;
  } else {
    // `std::get` throws for any alternative other than these two, so a new kind of target needs
    // its own branch above.
    const auto& publication = std::get<PublicationTarget>(presentation.target);
    target["kind"] = "publication";
    // Like the whole answer, a free value: id, kind, version.
    target["reference"] = json{{"id", publication.id}, {"kind", publication.kind}, {"version", publication.version}};
    target["title"] = publication.title;
  }
  json answer = json::object();
  answer["request_id"] = presentation.request_id;
  answer["status"] = "queued";
  answer["target"] = std::move(target);
  return answer;
}

asio::awaitable<std::expected<json, std::string>> open_content(std::shared_ptr<ToolRuntime> runtime,
                                                               std::string run_id, std::string capability,
                                                               json request) {
  const auto parsed = base::json::from_value<tool_protocol::OpenContentRequest>(request);
  if (!parsed) co_return std::unexpected(std::string(kRequestInvalid));
  if (!tool_protocol::constant_time_eq(parsed->capability, capability)) {
    co_return tool_protocol::tool_error(kCapabilityInvalid);
  }
  // Made in a statement of its own: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto presentation = runtime->workers().run_blocking(
      [runtime, run_id, input = parsed->open_content] { return runtime->present(run_id, input); });
  // The lambda holds its own runtime pointer, run id and input, so the blocking work does not lean
  // on this frame.
  auto accepted = co_await std::move(presentation);
  if (!accepted) co_return tool_protocol::tool_error(accepted.error());
  co_return tool_protocol::tool_result(queued_answer(*accepted));
}

}  // namespace kestrova::runtime::open_content_plane
