// The JSON reader and the URL parser.

#include <kestrova/base/json.hpp>
#include <kestrova/base/json_reader.hpp>
#include <kestrova/base/json_value.hpp>
#include <kestrova/base/url.hpp>

#include <algorithm>

#include "fuzz_driver.hpp"

namespace kestrova::fuzz::text_targets {
namespace {

namespace json = base::json;

// Checks the JSON reader and the URL parser by taking what they accept, writing it out and reading
// it again. json_target sends refusals to check_position, which ties the reported line and column
// to the input, and holds accepted values to the depth limit and a stable compact text. url_target
// does the same with href, and also compares the parts of the two parsed URLs. Both register
// themselves with their seeds during static initialisation.
std::size_t json_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) deepest = std::max(deepest, json_depth(element));
    // Counts containers, not scalars: `0` has depth 0, `[]` has 1 and `[[0]]` has 2.
    return deepest + 1;
  }
  return 0;
}

// A refusal points at a byte of the input (or at the start of an empty one).
void check_position(std::string_view input, const json::Error& error) {
  fuzz_check(!error.message.empty(), "a refusal without a message");
  fuzz_check(error.line >= 1, "a refusal on line 0");
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const auto feed = input.find('\n', line_start);
    fuzz_check(feed != std::string_view::npos, "a refusal on a line after the last one");
    line_start = feed + 1;
  }
  const auto feed = input.find('\n', line_start);
  const std::size_t line_length = (feed == std::string_view::npos ? input.size() : feed + 1) - line_start;
  fuzz_check(error.column <= line_length, "a refusal after the end of its line");
  fuzz_check(error.column > 0 || error.line == 1, "column 0 is the start of the text only");
}

void json_target(std::string_view input) {
  nlohmann::json first;
  json::Reader reader(input);
  // finish() runs only after a value was read. Both must succeed, so a valid value with something
  // refused after it, as in `1 x`, also goes to the position check.
  if (!(reader.read_value(first) && reader.finish())) {
    check_position(input, reader.error());
    return;
  }
  fuzz_check(json_depth(first) <= json::kMaxDepth, "a value deeper than the limit was accepted");
  // What was accepted reads back the same from its compact text, which is stable.
  std::string text;
  json::Writer(text).write_value(first);
  nlohmann::json second;
  json::Reader again(text);
  fuzz_check(again.read_value(second) && again.finish(), "the compact text of an accepted value is refused");
  // Checked apart from the text comparison below, since a text can be stable and still have lost
  // something of the first value.
  fuzz_check(json::equal(first, second), "a value changed through its compact text");
  std::string text_again;
  json::Writer(text_again).write_value(second);
  fuzz_check(text == text_again, "the compact text is not stable");
}

// Builds `[[0]]` for depth 2, or `{"k":{"k":0}}` with object set. The innermost 0 adds no depth,
// so the count agrees with json_depth.
std::string json_nested(std::size_t depth, bool object) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += object ? "{\"k\":" : "[";
    close += object ? "}" : "]";
  }
  return open + "0" + close;
}

// Besides depth, the seeds reach number limits and a repeated name in one object. The dictionary
// adds 18446744073709551616, one above the largest unsigned 64-bit value, and 1e999, which is
// beyond a double.
const bool json_registered = register_target({
    "json",
    json_target,
    {
        // At the depth limit and one beyond it.
        json_nested(json::kMaxDepth, false),
        json_nested(json::kMaxDepth + 1, false),
        json_nested(json::kMaxDepth, true),
        json_nested(json::kMaxDepth + 1, true),
        R"({"id":3,"result":null})",
        R"({"id":3,"error":{"code":-32600,"message":"bad"}})",
        R"({"method":"warn","params":{"sk-123":["xsk-123sk-123y",{"deep":"sk-12"}]}})",
        R"([1, 1.0, -0, 18446744073709551615, -9223372036854775808, 1e308, 2.5e-324])",
        R"({"a":"\u00e9\ud83d\ude00\n\t\"\\\/","b":[true,false,null],"c":{}})",
        R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium"})",
        "  {\"回测\":\"年化收益 12.5%\",\"k\":[[[[]]]]}\r\n",
        R"({"type":"server_request","id":9.0,"method":"ask","params":null})",
        "\"a string\"",
        "{\"a\":1,\"a\":2}",
    },
    {"{", "}", "[", "]", ",", ":", "\"", "\\u", "\\ud800", "\\udc00", "null", "true", "false", "-0", "1e999",
     "18446744073709551616", "0.0000001", "\"key\":", "\xE5\x9B\x9E", " ", "\t", "\n"},
});

// Parses, serialises and parses again: the second reading gives the same URL.
void url_target(std::string_view input) {
  const auto url = base::parse_url(input);
  if (!url) return;
  const std::string href = url->href();
  // The casts matter where char is signed: a byte such as 0xE5 would be negative there. Blanks
  // pass this test and are narrowed down by the next one.
  fuzz_check(std::all_of(href.begin(), href.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; }),
             "a serialised URL holds a byte outside printable ASCII");
  // Blanks stay only inside an opaque path ("mailto:a b"), never at its end.
  fuzz_check(url->opaque_path || href.find(' ') == std::string::npos, "a blank outside an opaque path");
  fuzz_check(href.starts_with(url->scheme + ":"), "a serialised URL does not start with its scheme");
  if (url->special() && url->scheme != "file") {
    fuzz_check(url->host.has_value() && !url->host->empty(), "a special URL without a host");
  }
  const auto again = base::parse_url(href);
  fuzz_check(again.has_value(), "the serialisation of a URL does not parse");
  fuzz_check(again->href() == href, "a URL changed through its serialisation");
  // Equal text does not prove equal parts: the first URL could hold a port or a query in a form
  // that happens to serialise the same way, so each is compared with the one read back.
  fuzz_check(again->host == url->host && again->port == url->port && again->query == url->query &&
                 again->fragment == url->fragment && again->username == url->username &&
                 again->password == url->password,
             "the components of a URL changed through its serialisation");
}

// The dictionary token 65536 is one above the highest port, which a seed uses. The two three-byte
// tokens are the ideographic and the fullwidth full stop, which host name processing treats as
// dots.
const bool url_registered = register_target({
    "url",
    url_target,
    {
        "HTTP://LocalHost:80/v1///",
        "http://localhost:8080/v1/",
        "http://127.1/",
        "http://0x7f.1:11434",
        "http://[0:0::1]/a/%2e%2E/b",
        "https://user:pa%20ss@例え.テスト/路径?q=1#frag",
        "http://127.0.0.1\\@evil.example/",
        "https:example.com",
        "http://h/?",
        "http://h/#",
        "mailto:x@example.com",
        "ftp://h",
        "file:///C:/a/../b",
        "web+demo:/.//not-a-host/",
        "non-spec:/..//p",
        "http://xn--fsqu00a.xn--0zwm56d/",
        "http://[::ffff:192.168.0.1]:65535/",
        "http://\t\nexample.com/\x01",
    },
    {"http://", "https://", "file://", "@", ":", "/", "\\", "..", ".", "%2e", "%", "?", "#", "[", "]", "::",
     "0x", "xn--", "\xE3\x80\x82", "\xEF\xBC\x8E", "65536", ":0", "\t", " ", "\x7F"},
});

}  // namespace
}  // namespace kestrova::fuzz::text_targets
