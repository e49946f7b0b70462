/*
 * Handles the line-based message format and the registration a client connects with. A message is
 * one JSON text ended by a newline: `frame` adds the newline, and LineReader collects received
 * bytes until it sees one, the stream ends or the read limit is reached. A reading loop calls
 * buffer(), fills the span, calls consume() with the byte count and repeats until that returns
 * true, then takes result(). The remaining functions build request and result objects, parse a
 * registration and compare strings.
 */
#include "kestrova/tool_protocol/wire.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_writer.hpp"

namespace kestrova::tool_protocol {

namespace wire {

std::expected<std::string, std::string> frame(std::string text) {
  // Uses >= to leave room for the newline, so a framed line is at most kMaxLineBytes long.
  if (text.size() >= kMaxLineBytes) return std::unexpected(std::string(kMessageTooLarge));
  text.push_back('\n');
  return text;
}

std::expected<nlohmann::json, std::string> parse_line(std::string_view line, bool wide_integers_as_text) {
  base::json::Reader reader(line, base::json::kMaxDepth);
  if (wide_integers_as_text) reader.keep_wide_integers();
  nlohmann::json value;
  // Both the value and the end of the input have to be accepted, and either failure gives the same
  // fixed message.
  if (!reader.read_value(value) || !reader.finish()) return std::unexpected(std::string(kMessageMalformed));
  return value;
}

// Enlarges line_ and lends out the new part. The span is valid only until line_ is resized again,
// so consume() has to follow before the next buffer(). The size is cut so that the total never
// passes kMaxReadBytes.
std::span<char> LineReader::buffer() {
  const std::size_t chunk = std::min(kReadChunkBytes, kMaxReadBytes - taken_);
  line_.resize(taken_ + chunk);
  return {line_.data() + taken_, chunk};
}

// `count` must not exceed the size of the span from the last buffer() call. Zero means that the
// stream has ended.
bool LineReader::consume(std::size_t count) {
  if (count == 0) {
    ended_ = true;
  } else {
    const auto start = line_.begin() + static_cast<std::ptrdiff_t>(taken_);
    const auto end = start + static_cast<std::ptrdiff_t>(count);
    // Only the new bytes are searched; a newline in earlier ones would already have completed the
    // line.
    const auto feed = std::find(start, end, '\n');
    taken_ += count;
    if (feed != end) {
      // Drops whatever follows the newline. If the first read brings "ab\ncd", the newline is at
      // index 2 and taken_ becomes 3.
      taken_ = static_cast<std::size_t>(feed - line_.begin()) + 1;
      complete_ = true;
    }
  }
  // Cuts off the unfilled rest of the lent buffer, so that line_ holds exactly the bytes taken and
  // its last character is meaningful in result().
  line_.resize(taken_);
  if (ended_ || taken_ >= kMaxReadBytes) complete_ = true;
  return complete_;
}

ReadResult LineReader::result() const {
  // An empty stream is not an error; the client's `attempt` reports this case with the operation's
  // `closed` text.
  if (taken_ == 0) return std::nullopt;
  if (taken_ > kMaxLineBytes || line_.back() != '\n') {
    return std::unexpected(std::string(kMessageTooLongOrUnterminated));
  }
  return parse_line(line_);
}

}  // namespace wire

nlohmann::json research_request(std::string_view capability, std::string_view tool_name,
                                nlohmann::json arguments) {
  nlohmann::json research = nlohmann::json::object();
  research["name"] = tool_name;
  research["arguments"] = std::move(arguments);
  nlohmann::json request = nlohmann::json::object();
  request["capability"] = capability;
  request["research"] = std::move(research);
  return request;
}

namespace {

nlohmann::json text_content(std::string text) {
  nlohmann::json item = nlohmann::json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return nlohmann::json::array({std::move(item)});
}

}  // namespace

// Gives the value twice, once as serialized text inside "content" and once as JSON in
// "structuredContent".
nlohmann::json tool_result(const nlohmann::json& value) {
  std::string text;
  base::json::Writer(text).write_value(value);
  nlohmann::json result = nlohmann::json::object();
  result["content"] = text_content(std::move(text));
  result["structuredContent"] = value;
  return result;
}

nlohmann::json tool_error(std::string_view message) {
  nlohmann::json result = nlohmann::json::object();
  result["content"] = text_content(std::string(message));
  result["isError"] = true;
  return result;
}

// ---------------------------------------------------------------------------

namespace {

// `octets` is filled only when `ipv4` is true; an IPv6 address leaves it at zero.
struct SocketAddress {
  bool ipv4 = false;
  std::uint8_t octets[4] = {};
  std::uint16_t port = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of digits only, at most `max`. An address octet has at
// most three digits and no leading zero ("0" itself is fine); a port may
// have leading zeros.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint32_t max, bool octet) {
  if (text.empty() || (octet && (text.size() > 3 || (text.size() > 1 && text[0] == '0')))) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked for every digit, so `value` stays small enough never to overflow: with a maximum of
    // 65535 it reaches at most 655359 before being refused, however long the text is.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool read_ipv4(std::string_view text, std::uint8_t (&octets)[4]) {
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at a dot, the fourth at the end of the text. In "1.2.3.4.5" the
    // fourth piece is "4.5", which fails on its dot.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot > 3) return false;
    const auto octet = read_decimal(text.substr(0, dot), 255, true);
    if (!octet) return false;
    octets[i] = static_cast<std::uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

std::optional<SocketAddress> read_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The colon has to follow the bracket directly, and the size test keeps text[close + 1] within
    // the text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    unsigned char bytes[16];
    // Only the validity of the IPv6 address matters; the bytes are not kept.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes) != 1) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!read_ipv4(host, address.octets)) return std::nullopt;
    address.ipv4 = true;
  }
  const auto number = read_decimal(port, 65535, false);
  if (!number) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*number);
  return address;
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ToolRegistration::address_text() const { return "127.0.0.1:" + std::to_string(port); }

std::expected<ToolRegistration, std::string> parse_registration(std::string_view address,
                                                                std::string_view capability) {
  const auto parsed = read_socket_address(address);
  if (!parsed) return std::unexpected(std::string(kRegistrationAddressInvalid));
  const bool loopback = parsed->ipv4 && parsed->octets[0] == 127 && parsed->octets[1] == 0 &&
                        parsed->octets[2] == 0 && parsed->octets[3] == 1;
  if (!loopback || parsed->port == 0 || capability.size() != kCapabilityLength ||
      !std::all_of(capability.begin(), capability.end(), is_hex_digit)) {
    return std::unexpected(std::string(kRegistrationConfigInvalid));
  }
  return ToolRegistration{std::string(capability), parsed->port};
}

// For strings of equal length the loop visits every byte, so the running time does not tell where
// they differ.
bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // XOR is zero only for equal bytes, and OR keeps any bit once set, so a single mismatch leaves
    // the result nonzero.
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace kestrova::tool_protocol
