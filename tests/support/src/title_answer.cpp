/*
 * Answers a title request by rule instead of by a model: it takes the user's words from the body,
 * strips Markdown, shortens them and wraps the result in the reply shape that the path calls for.
 * The same words give the same title, so tests can predict it.
 */
#include "title_answer.hpp"

#include <regex>

#include <nlohmann/json.hpp>

#include "kestrova/base/text.hpp"

namespace kestrova::test_support {

namespace {

using json = nlohmann::json;

// The user's words of the title request's input ({"assistant", "user"} as a JSON text).
std::string title_user_text(const json& body) {
  std::string input;
  if (body.contains("input") && body["input"].is_string()) {
    input = body["input"].get<std::string>();
  } else if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
    const json& last = body["messages"].back();
    if (last.contains("content") && last["content"].is_string()) input = last["content"].get<std::string>();
  }
  // Text that isn't JSON gives a discarded value instead of an exception, and the raw input then
  // serves as the user's words.
  const json parsed = json::parse(input, nullptr, false);
  if (parsed.is_object() && parsed.contains("user") && parsed["user"].is_string()) return parsed["user"].get<std::string>();
  return input;
}

std::string title_of(std::string text) {
  static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
  // What a title may not hold.
  static const std::regex marks(R"([#`\[\]])");
  static const std::regex space(R"(\s+)");
  // Links go first, since the next step removes the brackets this pattern needs. `# Read [the
  // paper](a.pdf)` ends as `Read the paper`.
  text = std::regex_replace(text, link, "$1");
  text = std::regex_replace(text, marks, "");
  text = std::regex_replace(text, space, " ");
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // At most 20 characters; a longer one is cut where a word ends and says
  // so with "…", never left ending mid-word.
  if (base::count_scalars(text) > 20) text = std::string(base::truncate_at_word(text, 20)) + "…";
  return text.empty() ? std::string("新的研究") : text;
}

}  // namespace

std::optional<std::string> fixture_title_reply(std::string_view request_body, std::string_view path) {
  const json body = json::parse(request_body, nullptr, false);
  // `stream` must be present and false; without it, or with a body that isn't a JSON object, there
  // is no title reply.
  if (!body.is_object() || !body.contains("stream") || body["stream"] != false) return std::nullopt;
  const std::string title = title_of(title_user_text(body));
  if (path.ends_with("chat/completions")) {
    return json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", title}}}}}}}.dump();
  }
  return json{{"id", "resp_title"},
              {"output", {{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", title}}}}}}}}
      .dump();
}

}  // namespace kestrova::test_support
