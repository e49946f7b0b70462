/*
 * Answers newline-delimited JSON-RPC requests as a mock tool server that offers one tool with
 * fixed synthetic data. serve cuts the input into lines, respond turns each line into at most one
 * answer, and handle picks the result by method name, passing tool calls to call_data_query. No
 * state is kept between requests, so a tool call works without a preceding initialize. Request
 * failures travel as text and become JSON-RPC errors, while read and write failures end the
 * serving loop.
 */
#include "kestrova/fixtures/fixture_server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/base/json_writer.hpp"

namespace kestrova::fixtures {

namespace fixture_server {

namespace {

using nlohmann::json;

constexpr std::string_view kRefusal = "Credential environment unexpectedly reached the mock tool; execution refused.";

json text_content(std::string text) {
  return json::array({json{{"text", std::move(text)}, {"type", "text"}}});
}

std::string compact(const json& value) {
  std::string text;
  base::json::Writer(text).write_value(value);
  return text;
}

// The schema only advertises the accepted arguments; the enforcement is the equality test in
// call_data_query. Change both together, or clients will be told of calls that are then rejected.
json data_query_definition() {
  json schema = json::object();
  schema["additionalProperties"] = false;
  schema["properties"] = json{{"symbol", json{{"enum", json::array({"MOCK_ETF"})}, {"type", "string"}}},
                              {"window", json{{"enum", json::array({5})}, {"type", "integer"}}}};
  schema["required"] = json::array({"symbol", "window"});
  schema["type"] = "object";
  json tool = json::object();
  tool["name"] = "data_query";
  tool["description"] =
      "Return six SYNTHETIC share observations for MOCK_ETF over a five-trading-day change window. These are test "
      "fixtures, not real market data.";
  tool["inputSchema"] = std::move(schema);
  tool["annotations"] = json{{"destructiveHint", false}, {"openWorldHint", false}, {"readOnlyHint", true}};
  return tool;
}

json fixture_record() {
  // Five day-to-day changes need six levels. The dates step from Friday 4 to Monday 7 September,
  // and the whole window rises from 1,000,000 to 1,100,000 shares, which is 10%.
  constexpr std::array<std::pair<const char*, int>, 6> rows{{{"2026-08-31", 1000000},
                                                             {"2026-09-01", 1020000},
                                                             {"2026-09-02", 1030000},
                                                             {"2026-09-03", 1060000},
                                                             {"2026-09-04", 1080000},
                                                             {"2026-09-07", 1100000}}};
  json list = json::array();
  for (const auto& [date, shares] : rows) list.push_back(json{{"date", date}, {"shares", shares}});
  json record = json::object();
  // A constant is enough here because call_data_query builds the record only after its environment
  // check has passed.
  record["credential_environment_present"] = false;
  record["dataset"] = "fixture/etf_shares_v1";
  record["rows"] = std::move(list);
  record["symbol"] = "MOCK_ETF";
  record["synthetic"] = true;
  record["unit"] = "shares";
  record["window"] = 5;
  return record;
}

std::expected<json, std::string> call_data_query(const json& request) {
  // Stands in for an absent member. The lambda returns references, so this null value must outlive
  // params and name; a request without params then passes through both lookups as null and ends in
  // the usage error.
  const json none;
  const auto member = [&](const json& object, const char* key) -> const json& {
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
  };
  const json& params = member(request, "params");
  const json& name = member(params, "name");
  const json expected_arguments{{"symbol", "MOCK_ETF"}, {"window", 5}};
  const bool data_query = name.is_string() && name.get<std::string>() == "data_query";
  // The arguments must equal the expected object as a whole: key order is free, but an extra key,
  // 4, "5" or 5.0 is rejected. This comes before the environment check, so a malformed call gets
  // the usage error even when a credential variable is set.
  if (!data_query || !base::json::equal(member(params, "arguments"), expected_arguments)) {
    return std::unexpected(std::string(kDataQueryUsage));
  }
  if (credential_environment_present()) {
    // The refusal is a successful JSON-RPC result flagged isError, not a protocol error, so it
    // reaches the caller as tool output.
    return json{{"content", text_content(std::string(kRefusal))}, {"isError", true}};
  }
  json record = fixture_record();
  json result = json::object();
  // The text copy must be serialised before the record is moved into structuredContent below.
  result["content"] = text_content(compact(record));
  result["isError"] = false;
  result["structuredContent"] = std::move(record);
  return result;
}

// Writes all of `bytes`; a write that takes nothing is an error.
std::expected<void, std::error_code> write_all(int output, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(output, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // A write may take only part of the bytes: if 12 of 30 are taken, the next round offers the
    // remaining 18.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

bool credential_environment_present() {
  // A variable that is set but empty counts as present. The environment is read on every call, so
  // a change takes effect with the next request.
  for (const char* name : {"KESTROVA_PROVIDER_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

std::expected<json, std::string> handle(const json& request) {
  const auto method = request.find("method");
  // A missing or non-string method matches none of the names below and ends as kUnsupportedMethod.
  const std::string name = method != request.end() && method->is_string() ? method->get<std::string>() : "";
  if (name == "ping") return json::object();
  if (name == "initialize") {
    // The protocol version is fixed and does not follow the one the client proposes.
    return json{{"capabilities", json{{"tools", json::object()}}},
                {"protocolVersion", "2025-06-18"},
                {"serverInfo", json{{"name", "kestrova-mock-data"}, {"version", "0.1.0"}}}};
  }
  if (name == "tools/list") return json{{"tools", json::array({data_query_definition()})}};
  if (name == "tools/call") return call_data_query(request);
  if (name == "prompts/list") return json{{"prompts", json::array()}};
  if (name == "resources/list") return json{{"resources", json::array()}};
  if (name == "resources/templates/list") return json{{"resourceTemplates", json::array()}};
  return std::unexpected(std::string(kUnsupportedMethod));
}

std::optional<std::string> respond(std::string_view line) {
  base::json::Reader reader(line);
  json message;
  if (!reader.read_value(message) || !reader.finish()) return std::nullopt;
  // A message without an id is a notification and gets no answer. Only the key's presence counts,
  // so an id of null is still answered.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  json response = json::object();
  // The id is echoed with whatever JSON type it came in, even an array such as [1].
  response["id"] = message["id"];
  response["jsonrpc"] = "2.0";
  auto outcome = handle(message);
  if (outcome) {
    response["result"] = std::move(*outcome);
  } else {
    response["error"] = json{{"code", kErrorCode}, {"message", std::move(outcome.error())}};
  }
  return compact(response);
}

std::expected<void, std::error_code> serve(int input, int output) {
  std::array<char, 8192> buffer;
  // Holds the unfinished line between reads, so a request may span several reads and be longer
  // than the buffer.
  std::string pending;
  const auto answer = [&](std::string_view line) -> std::expected<void, std::error_code> {
    auto response = respond(line);
    if (!response) return {};
    response->push_back('\n');
    return write_all(output, *response);
  };
  for (;;) {
    const ssize_t count = ::read(input, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (count == 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    // With "ab\ncd\ne" pending, the loop answers "ab" and "cd" and leaves start at 6; the erase
    // below then keeps "e" for the next read. Erasing only after the loop keeps the offsets and
    // views valid meanwhile.
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
      if (auto written = answer(std::string_view(pending).substr(start, feed - start)); !written) return written;
    }
    pending.erase(0, start);
  }
  // A last line without a line feed is still a line.
  if (!pending.empty()) return answer(pending);
  return {};
}

}  // namespace fixture_server

// Standard output carries the protocol stream, so nothing else in the process may print there
// while this runs.
std::expected<void, std::error_code> serve_mock_mcp() { return fixture_server::serve(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace kestrova::fixtures
