/*
 * Pins the values the application starts from: its package data, its configuration, the main
 * window's entry, the updater's public key and the default icon. The tests for these each build a
 * context of their own from the embedded asset table and stop at once if that fails. The expected
 * values are written out here, so a setting changed on purpose has to be changed in these tests
 * too. The last test gives the version and address parsers good and bad input directly.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "kestrova/base/base64.hpp"

namespace kestrova::desktop {
namespace {

TEST(AppContext, PackageAndConfiguration) {
  auto context = build_app_context(AssetTable::embedded());
  // Ends the test before the missing value would be read, and prints the reason the build gave.
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->package.name, "Kestrova");
  EXPECT_EQ(context->package.version.major, 0u);
  EXPECT_EQ(context->package.version.minor, 3u);
  EXPECT_EQ(context->package.version.patch, 3u);
  EXPECT_EQ(context->package.version.pre_release, "");
  EXPECT_EQ(context->package.version.build, "");
  EXPECT_EQ(context->package.authors, "");
  EXPECT_EQ(context->package.description, "");
  EXPECT_EQ(context->package.package_name, "kestrova-desktop");

  const AppConfig& config = context->config;
  EXPECT_EQ(config.identifier, "app.kestrova.desktop");
  EXPECT_EQ(config.product_name, "Kestrova");
  EXPECT_EQ(config.version, "0.3.3");
  // Compared as one whole text, so a source added to or dropped from any directive fails here.
  EXPECT_EQ(config.security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' "
            "data:; connect-src ipc: http://ipc.localhost; frame-src http://127.0.0.1:*");
  // The address is kept as text and also split: host and port have to agree with what the text
  // says.
  EXPECT_EQ(config.development_url.text, "http://127.0.0.1:1420/");
  EXPECT_EQ(config.development_url.host, "127.0.0.1");
  EXPECT_EQ(config.development_url.port, 1420);
  EXPECT_EQ(config.frontend_dist, std::filesystem::path("../dist"));
}

TEST(AppContext, MainWindowEntry) {
  auto context = build_app_context(AssetTable::embedded());
  ASSERT_TRUE(context.has_value());
  ASSERT_EQ(context->config.windows.size(), 1u);
  const WindowConfig* window = context->config.window("main");
  ASSERT_NE(window, nullptr);
  // An unknown label gives null, not the first or only window, so callers have to check the
  // pointer.
  EXPECT_EQ(context->config.window("other"), nullptr);
  EXPECT_FALSE(window->create_at_start);
  EXPECT_EQ(window->url, "index.html");
  EXPECT_EQ(window->title, "Kestrova");
  EXPECT_EQ(window->inner_size.width, 1320);
  EXPECT_EQ(window->inner_size.height, 860);
  ASSERT_TRUE(window->min_inner_size.has_value());
  EXPECT_EQ(window->min_inner_size->width, 640);
  EXPECT_EQ(window->min_inner_size->height, 560);
  EXPECT_FALSE(window->max_inner_size.has_value());
  EXPECT_FALSE(window->center);
  // Flags joined in one expectation: it fails if a single one is off, but the message does not
  // tell which. The same goes for the joined flags below.
  EXPECT_TRUE(window->resizable && window->maximizable && window->minimizable && window->closable);
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(window->decorations);
  EXPECT_TRUE(window->shadow);
  EXPECT_FALSE(window->transparent);
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(window->background_color, (Rgba{24, 24, 24, 255}));
  EXPECT_FALSE(window->drag_drop_enabled);
  EXPECT_FALSE(window->fullscreen || window->maximized);
  EXPECT_TRUE(window->focus && window->focusable);
  EXPECT_FALSE(window->always_on_top || window->always_on_bottom || window->visible_on_all_workspaces);
  EXPECT_FALSE(window->content_protected || window->skip_taskbar);
  EXPECT_FALSE(window->zoom_hotkeys_enabled || window->browser_extensions_enabled || window->use_https_scheme);
  EXPECT_FALSE(window->javascript_disabled || window->incognito);
  EXPECT_TRUE(window->autofill);
  EXPECT_FALSE(window->theme.has_value());
}

TEST(AppContext, UpdaterSettingsCarryATwoLineMinisignKey) {
  auto context = build_app_context(AssetTable::embedded());
  ASSERT_TRUE(context.has_value());
  const nlohmann::json& plugins = context->config.plugins;
  // The sizes here and below make an added plugin or key fail, which looking up the known names
  // alone would not notice.
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json& updater = plugins.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_FALSE(updater.contains("endpoints"));
  // Base64 twice over: the setting encodes a whole minisign key file, and the second line of that
  // file is base64 again.
  const std::string key = updater.at("pubkey").get<std::string>();
  // The file has 113 bytes: 55 of comment, 56 of key line and two line ends. That makes 38 groups
  // of 4 characters.
  EXPECT_EQ(key.size(), 152u);
  auto file = base::base64_decode(key);
  ASSERT_TRUE(file.has_value());
  const std::size_t first = file->find('\n');
  ASSERT_NE(first, std::string::npos);
  const std::string comment = file->substr(0, first);
  // Leaves out the line end after the comment and the one that closes the file: 113 - 55 - 2 = 56
  // characters.
  const std::string line = file->substr(first + 1, file->size() - first - 2);
  EXPECT_EQ(file->back(), '\n');
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  const std::string key_id = comment.substr(std::string("untrusted comment: minisign public key ").size());
  EXPECT_EQ(key_id.size(), 16u);
  auto raw = base::base64_decode(line);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 42u);  // "Ed", the key id, the 32-byte Ed25519 key
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  // The comment names the key id as the line carries it (little-endian).
  char hex[17];
  // The id is bytes 2 to 9, taken backwards: i = 0 prints byte 9, i = 7 byte 2. Each call's
  // terminator is overwritten by the next, and the last one needs the 17th place. The cast keeps
  // bytes from 0x80 up from being widened as negative numbers and printed with more digits.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>((*raw)[2 + 7 - i]));
  EXPECT_EQ(key_id, std::string(hex));
}

TEST(AppContext, DefaultIconIsThe32By32Rgba) {
  auto context = build_app_context(AssetTable::embedded());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->default_icon.width, 32u);
  EXPECT_EQ(context->default_icon.height, 32u);
  // 32 × 32 pixels of 4 bytes. It has to hold before the bytes below are indexed, the furthest
  // being 2091.
  ASSERT_EQ(context->default_icon.rgba.size(), 4096u);
  // Corners are transparent (rounded tile), the centre of the stem is opaque.
  EXPECT_EQ(context->default_icon.rgba[3], 0);
  // Row 16, column 10: pixel 522, whose alpha is the last of its four bytes.
  EXPECT_EQ(context->default_icon.rgba[(16 * 32 + 10) * 4 + 3], 255);
}

TEST(AppContext, ConstantParsers) {
  struct VersionCase {
    std::string_view text;
    bool ok;
  };
  // Pre-release and build parts are accepted. Refused are a missing patch number, a leading zero,
  // a hyphen with nothing after it, and letters for numbers.
  for (const VersionCase& c : {VersionCase{"0.3.3", true}, VersionCase{"1.2.3-beta.1+7", true}, VersionCase{"0.3", false},
                               VersionCase{"01.3.3", false}, VersionCase{"0.3.3-", false}, VersionCase{"a.b.c", false}}) {
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
  }
  // Refused in turn: no scheme, a port above 65535, and a scheme that is not a web address's.
  EXPECT_FALSE(parse_development_url("127.0.0.1:1420").has_value());
  EXPECT_FALSE(parse_development_url("http://127.0.0.1:99999/").has_value());
  EXPECT_FALSE(parse_development_url("ftp://host/").has_value());
  // Without a port in the text, the one HTTP uses by default is filled in.
  EXPECT_EQ(parse_development_url("http://127.0.0.1/x")->port, 80);
}

}  // namespace
}  // namespace kestrova::desktop
