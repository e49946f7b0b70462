/*
 * Checks the packed asset table against the files it was made from, then what is built on it: the
 * script hashes added to the security policy, the answer to each request path and the content
 * types. Most tests parse a fixture blob linked into the test binary; one compares the embedded
 * table with the front end's build output. The files to compare with are found through
 * KESTROVA_SOURCE_DIR, which must be set in the environment. The last test damages copies of the
 * fixture blob and expects the parser to refuse them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "context/app_context.hpp"
#include "context/assets.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"

// The bounds of the linked blob. They are declared as arrays so that the names themselves are
// addresses; the end lies one past the last byte, so end minus begin is the size.
extern "C" const std::uint8_t kestrova_fixture_assets_begin[];
extern "C" const std::uint8_t kestrova_fixture_assets_end[];

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

fs::path assets_source_dir() { return fs::path(std::getenv("KESTROVA_SOURCE_DIR")) / "apps/desktop"; }

std::string assets_read(const fs::path& path) {
  // Binary mode keeps line ends as they are stored, which the byte-for-byte comparison needs. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

AssetTable fixture_table() {
  auto table = AssetTable::from_blob(std::span<const std::uint8_t>(
      kestrova_fixture_assets_begin, static_cast<std::size_t>(kestrova_fixture_assets_end - kestrova_fixture_assets_begin)));
  // Not an ASSERT: that returns without a value, so it only compiles in a void function. After a
  // failure the empty table lets the caller go on to its own checks.
  EXPECT_TRUE(table.has_value());
  return table ? *table : AssetTable{};
}

// Every file of `folder` is in `table` under "/" + its relative path, byte-equal,
// and nothing else is.
void expect_round_trip(const AssetTable& table, const fs::path& folder) {
  std::set<std::string> expected;
  std::error_code ec;
  // With the error code a missing folder is just false, not an exception. `expected` then stays
  // empty, and the table has to be empty too.
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // The generic form has forward slashes on every platform, as the table's keys do:
      // assets/a.js becomes "/assets/a.js".
      const std::string key = "/" + fs::relative(entry.path(), folder).generic_string();
      expected.insert(key);
      auto bytes = table.get(key);
      ASSERT_TRUE(bytes.has_value()) << key;
      EXPECT_EQ(*bytes, assets_read(entry.path())) << key;
    }
  }
  // The loop above finds files the table lacks; comparing the whole sets also finds entries that
  // no file stands behind.
  std::set<std::string> packed;
  for (std::string_view path : table.paths()) packed.insert(std::string(path));
  EXPECT_EQ(packed, expected);
}

TEST(AssetTable, FixtureFilesRoundTripByteEqual) {
  const AssetTable table = fixture_table();
  // Without the count, a missing fixture folder and an empty table would agree with each other and
  // pass.
  EXPECT_EQ(table.size(), 10u);
  expect_round_trip(table, assets_source_dir() / "tests/fixtures/dist");
}

TEST(AssetTable, EmbeddedTableIsWhatDistHolds) {
  // dist/ is the front end's build output: empty or missing until it is built.
  expect_round_trip(AssetTable::embedded(), assets_source_dir() / "dist");
}

TEST(AssetTable, ScriptHashesAreTheDigestsOfTheScripts) {
  const AssetTable table = fixture_table();
  std::set<std::string> expected;
  for (std::string_view path : table.paths()) {
    if (!path.ends_with(".js")) continue;
    const std::string hex = base::sha256_hex(*table.get(path));
    std::string digest;
    // A policy hash is the base64 of the 32 raw digest bytes, not of their hex text, so each pair
    // of digits becomes one byte first: "1f" gives 31.
    for (std::size_t i = 0; i < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    expected.insert("sha256-" + base::base64_encode(digest));
  }
  std::set<std::string> hashes;
  for (std::string_view hash : table.script_hashes()) {
    // 7 characters of "sha256-" and 44 of base64, which takes 4 characters for every 3 bytes
    // begun: 32 bytes make 11 groups.
    EXPECT_EQ(hash.size(), 51u);
    hashes.insert(std::string(hash));
  }
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes, expected);

  const std::string served = policy_with_script_hashes(kSecurityPolicy, table.script_hashes());
  // Cuts out the script-src directive up to its semicolon: a hash that landed in another directive
  // would not allow the script.
  const std::size_t start = served.find("script-src 'self'");
  const std::string directive = served.substr(start, served.find(';', start) - start);
  for (const std::string& hash : expected) EXPECT_NE(directive.find("'" + hash + "'"), std::string::npos) << directive;
  EXPECT_EQ(served.substr(0, start), "default-src 'self'; ");
  // `start` was found in the served policy but fits the constant as well, since the text before
  // script-src is the same in both. From the directive's semicolon on, nothing may differ.
  EXPECT_EQ(served.substr(served.find(';', start)), std::string(kSecurityPolicy).substr(std::string(kSecurityPolicy).find(';', start)));
  EXPECT_EQ(policy_with_script_hashes(kSecurityPolicy, {}), kSecurityPolicy);
}

TEST(AssetTable, RequestPathsResolveLikeTheWindowServesThem) {
  const AssetTable table = fixture_table();
  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view type;
  };
  // A path without a file falls back to /index.html, even one that looks like a script. Before
  // that, "/about" finds about.html and "/docs" finds the index.html of its folder. Case counts,
  // so "/ASSETS/..." is a missing path.
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/missing", "/index.html", "text/html; charset=utf-8"},
      {"/assets/missing.js", "/index.html", "text/html; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/ASSETS/index-1a2b3c4d.js", "/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1a2b3c4d.css", "/assets/index-1a2b3c4d.css", "text/css; charset=utf-8"},
      {"/providers/mark.svg", "/providers/mark.svg", "image/svg+xml; charset=utf-8"},
      {"/providers/sources.json", "/providers/sources.json", "application/json; charset=utf-8"},
      {"/providers/icon.png", "/providers/icon.png", "image/png"},
      {"/assets/blob-00000000.bin", "/assets/blob-00000000.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    // Judged by the file served, not by the request: "/missing" counts as a document because it
    // ends up at /index.html.
    EXPECT_EQ(served->is_document, c.served.ends_with(".html")) << c.request;
    EXPECT_EQ(served->bytes, *table.get(c.served));
  }
  // An empty table has no /index.html to fall back to, so even "/" gets no answer.
  EXPECT_FALSE(serve_asset(AssetTable{}, "/").has_value());
}

TEST(AssetTable, ContentTypesFromContent) {
  struct Case {
    std::string_view path;
    std::string bytes;
    std::string_view type;
  };
  // WebP and WAV both begin with "RIFF"; the four characters at offset 8 tell them apart, and the
  // WAV case stays a plain octet stream.
  const Case cases[] = {
      {"/a.ico", "\x00\x00\x01\x00", "image/vnd.microsoft.icon"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/f.woff", "wOFF....", "font/woff"},
      {"/f.ttf", std::string("\x00\x01\x00\x00....", 8), "font/ttf"},
      {"/f.otf", "OTTO....", "font/otf"},
      {"/p.webp", "RIFF....WEBPVP8 ", "image/webp"},
      {"/p.wav", "RIFF....WAVEfmt ", "application/octet-stream"},
      {"/v.webm", "\x1A\x45\xDF\xA3....", "video/webm"},
      {"/p.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/x", "", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.path, c.bytes), c.type) << c.path;
}

TEST(AssetTable, MalformedBlobsAreRefused) {
  std::string blob(kestrova_fixture_assets_begin, kestrova_fixture_assets_end);
  auto parse = [](const std::string& bytes) {
    return AssetTable::from_blob(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  // The untouched copy has to parse first; otherwise the refusals below would prove nothing about
  // the damage done.
  ASSERT_TRUE(parse(blob).has_value());
  EXPECT_FALSE(parse(blob.substr(0, 40)).has_value());
  // Only the first eight bytes change; the rest of the blob is still whole.
  EXPECT_FALSE(parse("KSTRVAS2" + blob.substr(8)).has_value());
  std::string oversized = blob;
  // Read as little-endian, these two bytes alone make the size at least 0x7F0000FF, close to 2
  // GiB.
  oversized[16 + 12] = '\xFF';  // the first entry's packed size points past the end
  oversized[16 + 15] = '\x7F';
  EXPECT_FALSE(parse(oversized).has_value());
}

}  // namespace
}  // namespace kestrova::desktop
