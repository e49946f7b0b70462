#pragma once

// The application context: the one constant description of the desktop
// application that the window shell takes over at start. Built once, before
// the shell, and never changed afterwards (the instance identity may replace
// the identifier before the shell is built).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/assets.hpp"
#include "context/permissions.hpp"

namespace kestrova::desktop {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

enum class WindowTheme { light, dark };

// One window of the configuration; sizes in logical pixels.
struct WindowConfig {
  std::string label;
  bool create_at_start = false;
  std::string url;  // the embedded document to open
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = false;
  bool decorations = false;
  bool shadow = true;
  bool transparent = false;
  Rgba background_color;
  bool drag_drop_enabled = false;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool incognito = false;
  bool autofill = true;
  std::optional<WindowTheme> theme;  // unset: follows the system
};

// The development address, taken apart.
struct DevelopmentUrl {
  std::string text;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::string security_policy;
  DevelopmentUrl development_url;
  std::filesystem::path frontend_dist;  // relative to the desktop's source folder
  nlohmann::json plugins;               // {"updater": {...}}

  const WindowConfig* window(std::string_view label) const;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  PackageInfo package;
  AppConfig config;
  PermissionTable permissions;
  AssetTable assets;
  WindowIcon default_icon;
};

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost; frame-src http://127.0.0.1:*";

// The public key that update signatures are checked with: standard base64
// of a two-line minisign public-key file. A setting of the build
// (KESTROVA_UPDATE_PUBLIC_KEY).
std::string_view updater_public_key();

// Builds the context around `assets`. Fails only when one of its constants
// does not parse (a fault of the build); reads no file and no environment.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

// The parse steps, exposed for their tests.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
// The version as text: "1.2.3", with "-" and the pre-release and "+" and the build when present.
std::string version_text(const SemanticVersion& version);
std::expected<DevelopmentUrl, std::string> parse_development_url(std::string_view text);

}  // namespace kestrova::desktop
