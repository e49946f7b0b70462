/*
 * Extracts the skill links of a prompt as a sorted list without duplicates. parse_skill_links cuts
 * the prompt at each marker, and parse_link makes a URL of the text up to the first closing
 * parenthesis, decodes its query and demands a name and an absolute path. One bad link fails the
 * whole prompt, and the links found before it are dropped.
 */
#include "kestrova/runtime/conversation/skill_links.hpp"

#include <filesystem>
#include <map>
#include <set>

#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"

namespace kestrova::runtime::skill_links {

namespace skill_links_detail {

// Returns -1 for anything but a hex digit, so test for >= 0 before using the value; 'f' gives 5 +
// 10 = 15.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a form name or value, "+" first read as a space; an
// ill-formed escape stays as written and ill-formed UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // Both digits were tested above, so the sum stays within 0 to 255: "%2F" gives 2 * 16 + 15 =
      // 47, a slash.
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // A character of several bytes may arrive as several escapes, so UTF-8 is judged only once all
  // bytes are decoded. A bad byte is replaced alone and decoding resumes at the next one.
  std::string out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    if (auto scalar = base::decode_scalar(rest)) {
      out.append(rest.substr(0, scalar->length));
      rest.remove_prefix(scalar->length);
    } else {
      base::append_utf8(out, U'\uFFFD');
      rest.remove_prefix(1);
    }
  }
  return out;
}

// The name and value pairs of a form-encoded query, a later key replacing an
// earlier one.
std::map<std::string, std::string> form_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view sequence = query.substr(0, amp);
    // The empty piece in "a=1&&b=2" adds no pair, while "a" without an equals sign gets an empty
    // value.
    if (!sequence.empty()) {
      const auto eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs[form_decode(name)] = form_decode(value);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// Byte order of the names, then component-wise order of the paths.
struct SkillOrder {
  // The set drops a link that orders neither before nor after one it holds. With equal names,
  // "/a//b" and "/a/b" have the same components, so the first one inserted stays.
  bool operator()(const SkillLink& a, const SkillLink& b) const {
    if (a.name != b.name) {
      return a.name < b.name;
    }
    return std::filesystem::path(a.path).compare(std::filesystem::path(b.path)) < 0;
  }
};

TextResult<SkillLink> parse_link(std::string_view piece) {
  // The first ")" ends the link, so one inside a path has to be written as %29.
  const auto close = piece.find(')');
  if (close == std::string_view::npos) {
    return std::unexpected(std::string(kLinkIncomplete));
  }
  std::string target = "kestrova-skill://invoke?";
  target += piece.substr(0, close);
  const auto url = base::parse_url(target);
  if (!url) {
    return std::unexpected(std::string(kLinkInvalid));
  }
  const auto pairs = form_pairs(url->query.value_or(""));
  const auto name = pairs.find("name");
  if (pairs.empty() || name == pairs.end()) {
    return std::unexpected(std::string(kNameMissing));
  }
  const auto path = pairs.find("path");
  if (path == pairs.end()) {
    return std::unexpected(std::string(kPathMissing));
  }
  // An absolute path on this system begins with "/".
  if (name->second.empty() || !path->second.starts_with('/')) {
    return std::unexpected(std::string(kIdentityInvalid));
  }
  return SkillLink{name->second, path->second};
}

}  // namespace skill_links_detail

TextResult<std::vector<SkillLink>> parse_skill_links(std::string_view prompt) {
  std::set<SkillLink, skill_links_detail::SkillOrder> links;
  auto at = prompt.find(kSkillLinkMarker);
  while (at != std::string_view::npos) {
    const std::string_view rest = prompt.substr(at + kSkillLinkMarker.size());
    const auto next = rest.find(kSkillLinkMarker);
    // The piece stops before the next marker, so an unclosed link cannot borrow the parenthesis of
    // a later one.
    auto link = skill_links_detail::parse_link(rest.substr(0, next));
    if (!link) {
      return std::unexpected(link.error());
    }
    links.insert(std::move(*link));
    // next counts from behind the marker: at 5, a marker of 10 characters and next 20 give 35.
    at = next == std::string_view::npos ? next : at + kSkillLinkMarker.size() + next;
  }
  return std::vector<SkillLink>(links.begin(), links.end());
}

}  // namespace kestrova::runtime::skill_links
