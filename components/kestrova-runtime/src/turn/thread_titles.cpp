/*
 * Turns the body of a model reply into a title. reply_text gathers the chunks under a size cap and
 * parses them as JSON, reply_body_text picks the text out of either of two reply shapes, and the
 * result is redacted before clean_title sees it. A failed read, an oversized body and invalid JSON
 * each give a fixed text that carries nothing of the reply.
 */
#include "kestrova/runtime/turn/thread_titles.hpp"

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"

namespace kestrova::runtime::thread_titles {

using json = nlohmann::json;

// Each lookup is guarded by a type check, so an unexpected shape gives an empty string and not an
// exception. A string found in the first choice wins even when it is empty, and "output" is then
// not looked at.
std::string reply_body_text(const json& body) {
  // Chat Completions: the first choice's message content.
  if (body.is_object()) {
    if (auto choices = body.find("choices"); choices != body.end() && choices->is_array() && !choices->empty()) {
      const json& first = choices->front();
      if (first.is_object()) {
        if (auto message = first.find("message"); message != first.end() && message->is_object()) {
          if (auto content = message->find("content"); content != message->end() && content->is_string()) {
            return content->get<std::string>();
          }
        }
      }
    }
  }
  // Responses: every text part of every message item, joined.
  std::string text;
  if (!body.is_object()) return text;
  auto output = body.find("output");
  if (output == body.end() || !output->is_array()) return text;
  for (const json& item : *output) {
    // The type is compared as a JSON value. Asking value() for a string would throw if "type" held
    // a number; this way such an item is simply skipped.
    if (!item.is_object() || item.value("type", json()) != "message") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const json& part : *content) {
      if (!part.is_object()) continue;
      if (auto part_text = part.find("text"); part_text != part.end() && part_text->is_string()) {
        text += part_text->get_ref<const std::string&>();
      }
    }
  }
  return text;
}

boost::asio::awaitable<TextResult<std::optional<std::string>>> reply_text(ReplyBody& body,
                                                                         const Credentials& secrets) {
  std::string buffer;
  while (true) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return std::unexpected(std::string(kReplyUnreadable));
    // An empty optional marks the end of the body, as distinct from the failed read above.
    if (!*chunk) break;
    // The buffer stays within the limit, so the subtraction cannot drop below zero. With a limit
    // of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 is refused before it is
    // appended.
    if ((*chunk)->size() > kMaxReplyBytes - buffer.size()) co_return std::unexpected(std::string(kReplyTooLong));
    buffer += **chunk;
  }
  auto parsed = base::json::read<json>(buffer);
  if (!parsed) co_return std::unexpected(std::string(kReplyInvalid));
  // Redaction comes before the title is shaped, because a known value that had been altered or
  // shortened would no longer match.
  const std::string text = redact_known_values(secrets, reply_body_text(*parsed));
  co_return clean_title(text);
}

std::string login_required_text() { return std::string(kLoginRequired); }

}  // namespace kestrova::runtime::thread_titles
