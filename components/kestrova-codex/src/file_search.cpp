/*
 * Turns a session operation and its parameters into one engine request, and turns an incoming
 * notification back into a typed update. Neither direction keeps state between calls; the session
 * id ties an update to its session. An unknown operation fails before anything is sent, while a
 * notification that does not fit yields no value rather than an error.
 */
#include "kestrova/codex/file_search.hpp"

namespace kestrova::codex::file_search {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::string_view> session_method(std::string_view operation) {
  if (operation == "start") return "fuzzyFileSearch/sessionStart";
  if (operation == "update") return "fuzzyFileSearch/sessionUpdate";
  if (operation == "stop") return "fuzzyFileSearch/sessionStop";
  return std::nullopt;
}

}  // namespace

asio::awaitable<EngineResult<json>> session_request(CodexEngine& engine, std::string operation, json params) {
  auto method = session_method(operation);
  if (!method) co_return std::unexpected(AgentError::invalid_response("unsupported file search operation"));
  co_return co_await requests::call(engine.request_path(), std::string(*method), std::move(params));
}

std::optional<FileSearchSessionUpdate> parse_session_update(std::string_view session_id, std::string_view method,
                                                            json params) {
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("sessionId");
  // The id is checked before the method, so a message for another session is dropped whatever its
  // kind.
  if (id == params.end() || !id->is_string() || id->get_ref<const std::string&>() != session_id) return std::nullopt;
  if (method != kSessionUpdated) return std::nullopt;
  auto query = params.find("query");
  auto files = params.find("files");
  if (query == params.end() || !query->is_string() || files == params.end() || !files->is_array()) {
    return std::nullopt;
  }
  FileSearchSessionUpdate update{std::move(query->get_ref<std::string&>()), {}};
  update.files.reserve(files->size());
  for (const json& file : *files) {
    auto match = read_record<SearchMatch>(file);
    // One unreadable entry discards the whole update, so the caller does not get a shortened list;
    // an empty `files` array is still a valid update.
    if (!match) return std::nullopt;
    update.files.push_back(std::move(*match));
  }
  return update;
}

}  // namespace kestrova::codex::file_search
