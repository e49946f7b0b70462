/*
 * Assembles the constant description the desktop shell starts from, and holds the small parsers
 * that feed it. build_app_context takes the package version text, parses it, parses the fixed
 * development address, fills the configuration with the single main window, and moves the caller's
 * asset table in. Each step that can fail returns its error text at once, so a caller gets a
 * complete context or none. The parsers work only on their arguments and share no state.
 */
#include "context/app_context.hpp"

#include <charconv>

#include "context/version_block.hpp"
#include "kestrova/base/semver.hpp"

#ifndef KESTROVA_UPDATE_PUBLIC_KEY
#define KESTROVA_UPDATE_PUBLIC_KEY ""
#endif

// The window icon, decoded from assets/icon-32.png when the program is built.
extern const std::uint8_t kestrova_default_icon_rgba[4096];

namespace kestrova::desktop {
namespace {

// Accepts plain decimal digits that use up the whole text: "0" and "1420" pass, while "", "007",
// "+80" and "80x" fail. A value too large for 64 bits fails through `ec`.
bool context_parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Settings such as `visible` and `decorations` repeat the defaults of WindowConfig, so the window
// keeps them even if those defaults change. The maximum size stays unset.
WindowConfig context_main_window() {
  WindowConfig window;
  window.label = "main";
  window.create_at_start = false;
  window.url = "index.html";
  window.title = "Kestrova";
  window.inner_size = {1320, 860};
  window.min_inner_size = LogicalSize{640, 560};
  window.visible = false;
  window.decorations = false;
  window.shadow = true;
  window.background_color = {24, 24, 24, 255};
  window.drag_drop_enabled = false;
  return window;
}

}  // namespace

// Returns a pointer into `windows`, so it must not be kept across a change to that vector. With
// duplicate labels the first entry wins.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& entry : windows) {
    if (entry.label == label) return &entry;
  }
  return nullptr;
}

std::string_view updater_public_key() { return KESTROVA_UPDATE_PUBLIC_KEY; }

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto parsed = base::semver::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The parser yields identifiers as a list; they are kept here as one dotted text, so {"rc", "1"}
  // becomes "rc.1" and version_text only has to add the "-" or "+".
  auto joined = [](const std::vector<std::string>& identifiers) {
    std::string out;
    for (const std::string& identifier : identifiers) out += (out.empty() ? "" : ".") + identifier;
    return out;
  };
  return SemanticVersion{parsed->major, parsed->minor, parsed->patch, joined(parsed->pre_release), joined(parsed->build)};
}

std::string version_text(const SemanticVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::expected<DevelopmentUrl, std::string> parse_development_url(std::string_view text) {
  DevelopmentUrl url{std::string(text), {}, {}, 0, {}};
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("invalid development address " + url.text);
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto port_at = authority.rfind(':'); port_at != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!context_parse_number(authority.substr(port_at + 1), port) || port > 65535) {
      return std::unexpected("invalid development address " + url.text);
    }
    url.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, port_at);
  } else {
    // Any other scheme also gets 80 here, but the next check refuses it. The comparison is
    // case-sensitive.
    url.port = url.scheme == "https" ? 443 : 80;
  }
  if (authority.empty() || (url.scheme != "http" && url.scheme != "https")) {
    return std::unexpected("invalid development address " + url.text);
  }
  url.host = std::string(authority);
  return url;
}

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
  auto own = version_block::package_version();
  if (!own) return std::unexpected(std::move(own.error()));
  const std::string own_version = std::move(*own);
  auto version = parse_semantic_version(own_version);
  if (!version) return std::unexpected(version.error());
  PackageInfo package{"Kestrova", *version, "", "", "kestrova-desktop"};

  auto development_url = parse_development_url("http://127.0.0.1:1420/");
  if (!development_url) return std::unexpected(development_url.error());

  AppConfig config;
  config.identifier = "app.kestrova.desktop";
  config.product_name = "Kestrova";
  config.version = own_version;
  config.windows.push_back(context_main_window());
  config.security_policy = std::string(kSecurityPolicy);
  config.development_url = std::move(*development_url);
  config.frontend_dist = std::filesystem::path("../dist");
  config.plugins = nlohmann::json::object();
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // "windows" holds {"installMode": "passive"}.
  config.plugins["updater"] = {{"pubkey", std::string(updater_public_key())}, {"windows", {{"installMode", "passive"}}}};

  PermissionTable permissions = PermissionTable::resolved();
  if (permissions.allowed().empty()) return std::unexpected(std::string("permission table is empty"));

  // The copied length must equal width * height * 4: 32 * 32 * 4 = 4096 bytes.
  WindowIcon icon{32, 32, std::vector<std::uint8_t>(kestrova_default_icon_rgba, kestrova_default_icon_rgba + 4096)};
  return AppContext{std::move(package), std::move(config), std::move(permissions), std::move(assets), std::move(icon)};
}

}  // namespace kestrova::desktop
