// The studio page: the page handler, the page assembly and the bundles of
// build folders. No input and output but the reading of build folders.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "studio/studio_server.hpp"
#include "window/bridge.hpp"

namespace kestrova::desktop::studio::studio_server {

namespace fs = std::filesystem;

// The window's own pages are served from its custom scheme.
static_assert(kAppPageOrigin == window::kAppOrigin);

namespace {

// Waits for an "init" of the window on the page's channel, and at the next
// "research-appearance" of the research script posts "painted" back, two
// frames later, so that the window uncovers the page only once its first
// appearance has been painted.
constexpr std::string_view kLoaderScript =
    "(()=>{\n"
    "const own=document.currentScript;\n"
    "const channel=own&&own.getAttribute(\"data-channel\");\n"
    "const origin=own&&own.getAttribute(\"data-parent\");\n"
    "if(!channel||!origin)return;\n"
    "const protocol=\"kestrova.research.v1\";\n"
    "let initializing=false;\n"
    "addEventListener(\"message\",(event)=>{\n"
    "const data=event.data;\n"
    "if(event.source!==parent||event.origin!==origin||!data||typeof data!==\"object\")return;\n"
    "if(data.protocol===protocol&&data.channel===channel&&data.type===\"init\")initializing=true;\n"
    "});\n"
    "addEventListener(\"research-appearance\",()=>{\n"
    "if(!initializing)return;\n"
    "initializing=false;\n"
    "requestAnimationFrame(()=>requestAnimationFrame(()=>{\n"
    "parent.postMessage({protocol,channel,type:\"painted\"},origin);\n"
    "}));\n"
    "});\n"
    "})();\n";

constexpr std::size_t kMinimumScriptBytes = 100;

std::string page_digest(std::string_view bytes) {
  const std::string hex = base::sha256_hex(bytes);
  std::string raw;
  raw.reserve(hex.size() / 2);
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    raw.push_back(static_cast<char>(digit(hex[at]) * 16 + digit(hex[at + 1])));
  }
  return base::base64_encode(raw);
}

// Where a text stops being UTF-8, told as a decoder tells it: the index of
// the first byte of the bad sequence and how many bytes of it are invalid,
// or that the text ends inside a sequence.
std::optional<std::string> page_utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const auto invalid = [](std::size_t length, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(at);
  };
  const auto incomplete = [](std::size_t at) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  };
  // A bundle is megabytes: the shared check passes a whole one at once, and
  // only a text it refuses is walked for where and how it stops.
  if (base::is_valid_utf8(text)) return std::nullopt;
  std::size_t at = 0;
  while (at < size) {
    const unsigned char first = bytes[at];
    if (first < 0x80) {
      ++at;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return invalid(1, at);
    }
    if (at + 1 >= size) return incomplete(at);
    if (bytes[at + 1] < low || bytes[at + 1] > high) return invalid(1, at);
    for (std::size_t next = 2; next < width; ++next) {
      if (at + next >= size) return incomplete(at);
      if ((bytes[at + next] & 0xC0) != 0x80) return invalid(next, at);
    }
    at += width;
  }
  return std::nullopt;
}

// Whether `text` holds `tag` ("</script", lower case) in any case of its
// letters, as an HTML parser would end the element there.
bool holds_end_tag(std::string_view text, std::string_view tag) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (text.size() - at < tag.size()) return false;
    std::size_t matched = 1;
    while (matched < tag.size()) {
      char c = text[at + matched];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tag[matched]) break;
      ++matched;
    }
    if (matched == tag.size()) return true;
  }
  return false;
}

core::TextResult<std::string> page_read_text(const fs::path& folder, std::string_view name) {
  auto bytes = core::project_files::read_source_file(folder, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto error = page_utf8_error(*bytes)) return std::unexpected(std::move(*error));
  return std::move(*bytes);
}

bool page_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string_view loader_script() { return kLoaderScript; }

const std::string& loader_digest() {
  static const std::string digest = page_digest(kLoaderScript);
  return digest;
}

std::string frame_policy() {
  std::string policy = "sandbox allow-scripts allow-forms; form-action 'none'; frame-ancestors";
  for (std::string_view origin : kFrontEndOrigins) {
    policy += ' ';
    policy += origin;
  }
  return policy;
}

PageResponse serve_page(const StudioServerState& state, std::string_view token, std::string_view build,
                        std::string_view channel, std::string_view parent, const RequestHeaders& headers) {
  PageResponse refused;
  // 1.
  if (token != state.token) return refused;
  // 2. Exactly one Host field, of visible characters, naming this server.
  const std::pair<std::string, std::string>* host = nullptr;
  for (const auto& field : headers) {
    if (base::ascii_lower(field.first) != "host") continue;
    if (host) return refused;
    host = &field;
  }
  if (!host || !page_visible_ascii(host->second) || host->second != state.host) return refused;
  // 3.
  if (!base::parse_uuid(channel)) return refused;
  // 4.
  if (std::find(std::begin(kFrontEndOrigins), std::end(kFrontEndOrigins), parent) == std::end(kFrontEndOrigins)) {
    return refused;
  }
  // 5. The table's lock only for the lookup; the bundle stays ours.
  auto bundle = state.pages ? state.pages->find(build) : nullptr;
  if (!bundle) return refused;
  // 6-7.
  PageResponse page;
  page.status = 200;
  page.body = render_page(*bundle, channel, parent);
  page.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy", frame_policy()},
  };
  return page;
}

std::string render_page(const PageBundle& bundle, std::string_view channel, std::string_view parent) {
  std::string attributes = " data-channel=\"";
  attributes += channel;
  attributes += "\" data-parent=\"";
  attributes += parent;
  attributes += "\"";
  std::string page;
  page.reserve(bundle.script.size() + bundle.style.size() + kLoaderScript.size() + 1024);
  // 1.
  page += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src '";
  page += bundle.script_hash;
  page += "' 'sha256-";
  page += loader_digest();
  page += "'; style-src 'unsafe-inline'; font-src data:; img-src data:; connect-src 'none'; form-action 'none'; "
          "base-uri 'none'\">";
  page += "<style>";
  page += bundle.style;
  page += "</style></head>";
  // 2.
  page += "<body><div id=\"root\"></div>";
  page += "<script" + attributes + ">";
  page += kLoaderScript;
  page += "</script>";
  page += "<script" + attributes + ">";
  page += bundle.script;
  page += "</script></body></html>";
  return page;
}

core::TextResult<PageBundle> read_page_assets(const fs::path& folder) {
  // 1-2.
  auto script = page_read_text(folder, "research.js");
  if (!script) return std::unexpected(std::move(script.error()));
  auto style = page_read_text(folder, "research.css");
  if (!style) return std::unexpected(std::move(style.error()));
  // 3.
  if (script->size() < kMinimumScriptBytes || style->empty()) return std::unexpected(std::string(kFrontEndInvalid));
  // 4-5. Neither may end its element early.
  if (holds_end_tag(*script, "</script") || holds_end_tag(*style, "</style")) {
    return std::unexpected(std::string(kFrontEndInvalid));
  }
  // 6.
  PageBundle bundle;
  bundle.script_hash = "sha256-" + page_digest(*script);
  bundle.script = std::move(*script);
  bundle.style = std::move(*style);
  return bundle;
}

core::TextResult<std::shared_ptr<const PageBundle>> load_page_bundle(const fs::path& folder) {
  // 1.
  auto manifest_text = core::project_files::read_source_file(folder, "build.json");
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  // 2.
  auto manifest = core::read_json_text<std::map<std::string, std::string>>(*manifest_text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // 3.
  auto bundle = read_page_assets(folder);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // 4.
  const auto listed = [&](const std::string& name, const std::string& text) {
    auto entry = manifest->find(name);
    return entry != manifest->end() && entry->second == base::sha256_hex(text);
  };
  if (!listed("research.js", bundle->script) || !listed("research.css", bundle->style)) {
    return std::unexpected(std::string(kBuildCheckFailed));
  }
  // 5.
  return std::make_shared<const PageBundle>(std::move(*bundle));
}

}  // namespace kestrova::desktop::studio::studio_server
