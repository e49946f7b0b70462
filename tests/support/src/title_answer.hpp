#pragma once

// The fixture model's answer to a request that does not stream (the title
// request of a new conversation): as a model would, it names the conversation
// after the words the user wrote, with a Markdown link read as its label (an
// attached file's name, not its local path), at most 20 characters and "…"
// after them when the words were longer, cut where a word ends.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test_support {

// The JSON body of the answer in the request's protocol ("chat/completions"
// at the end of `path`, else Responses), or none when the request streams.
std::optional<std::string> fixture_title_reply(std::string_view request_body, std::string_view path);

}  // namespace kestrova::test_support
