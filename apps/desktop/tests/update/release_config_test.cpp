// The release configuration: the file beside the program, the built-in text, and the order of the
// checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/test_support/setup_fixture.hpp"
#include "update/release_config.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;
using test_support::write_file;

// Joins the members into one JSON object without escaping anything. `rest` goes in raw after the
// key's closing quote, so an extra member has to bring its own comma: `,"ca_file":null` with
// endpoint `u` and key `k` gives `{"update_endpoint":"u","update_public_key":"k","ca_file":null}`.
std::string config_text(std::string_view endpoint, std::string_view key, std::string_view rest = "") {
  return R"({"update_endpoint":")" + std::string(endpoint) + R"(","update_public_key":")" + std::string(key) +
         "\"" + std::string(rest) + "}";
}

TEST(ReleaseConfig, EveryCaseOfTheFileGivesItsConfigurationOrItsText) {
  const std::string https = "https://updates.example.com/desktop/{{target}}/{{arch}}/{{current_version}}";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The row with http and an empty key breaks two rules at once and expects the endpoint's text,
  // which pins the order: endpoint first, then key. A bare word fails as an invalid endpoint,
  // while a readable address with the wrong scheme, a user, a query or a fragment is untrusted.
  // Even the empty query `?` counts as one.
  const Case cases[] = {
      {"no ca_file", config_text(https, "k"), ""},
      {"ca_file null", config_text(https, "k", R"(,"ca_file":null)"), ""},
      {"upper-case scheme", config_text("HTTPS://h/p", "k"), ""},
      {"key with spaces around it", config_text(https, " k "), ""},
      {"http", config_text("http://h/p", "k"), std::string(kUpdateEndpointUntrusted)},
      {"user", config_text("https://u@h/p", "k"), std::string(kUpdateEndpointUntrusted)},
      {"password", config_text("https://u:p@h/p", "k"), std::string(kUpdateEndpointUntrusted)},
      {"query", config_text("https://h/p?channel=x", "k"), std::string(kUpdateEndpointUntrusted)},
      {"empty query", config_text("https://h/p?", "k"), std::string(kUpdateEndpointUntrusted)},
      {"fragment", config_text("https://h/p#x", "k"), std::string(kUpdateEndpointUntrusted)},
      {"bare word", config_text("updates", "k"), std::string(kUpdateEndpointInvalid)},
      {"key of spaces", config_text(https, "   "), std::string(kUpdateKeyMissing)},
      {"key of a full-width space", config_text(https, "\u3000"), std::string(kUpdateKeyMissing)},
      {"http and an empty key", config_text("http://h/p", ""), std::string(kUpdateEndpointUntrusted)},
      {"extra key", config_text(https, "k", R"(,"channel":"x")"), std::string(kReleaseConfigInvalid)},
      {"repeated key", config_text(https, "k", R"(,"update_public_key":"k")"), std::string(kReleaseConfigInvalid)},
      {"missing key", R"({"update_endpoint":")" + https + "\"}", std::string(kReleaseConfigInvalid)},
      {"ca_file a number", config_text(https, "k", R"(,"ca_file":5)"), std::string(kReleaseConfigInvalid)},
      {"empty file", "", std::string(kReleaseConfigInvalid)},
      {"trailing text", config_text(https, "k") + " x", std::string(kReleaseConfigInvalid)},
      {"trailing white space", config_text(https, "k") + " \r\n\t", ""},
      {"an array", "[]", std::string(kReleaseConfigInvalid)},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    write_file(folder / std::string(kReleaseConfigFile), c.text);
    auto loaded = release_config::load(folder.path());
    // The result has two layers: the outer one carries an error text, the inner one tells whether
    // a file was there. Both are asserted before the configuration is dereferenced. The streamed
    // `error()` runs only when the assertion fails, which matters because it may not be called on
    // a result that holds a value.
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
      ASSERT_TRUE(loaded->has_value()) << c.name;
      EXPECT_FALSE((*loaded)->ca_file.has_value()) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error(), c.error) << c.name;
    }
  }
}

TEST(ReleaseConfig, TheEndpointAndTheKeyAreKeptAsWrittenAndACertificatePathIsResolved) {
  TemporaryFolder folder;
  write_file(folder / std::string(kReleaseConfigFile),
             config_text("HTTPS://Updates.Example.com:8443/d/{{target}}", " key ", R"(,"ca_file":"certs/ca.pem")"));
  auto loaded = release_config::load(folder.path());
  // Both layers are tested in one condition, so the message has to tell a missing configuration
  // ("none") from a refused one.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->update_endpoint, "HTTPS://Updates.Example.com:8443/d/{{target}}");
  // The blank test for keys must not trim what is stored: the spaces around the key survive
  // loading, just as the endpoint keeps its capitals, port and placeholders.
  EXPECT_EQ((*loaded)->update_public_key, " key ");
  EXPECT_EQ((*loaded)->ca_file, folder.path() / "certs" / "ca.pem");

  // `parse` takes the text and the folder for relative certificate paths, so no file is needed
  // here. An absolute path must come back without that folder in front.
  auto absolute = release_config::parse(config_text("https://h/p", "k", R"(,"ca_file":"/etc/ca.pem")"), folder.path());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->ca_file, fs::path("/etc/ca.pem"));
}

TEST(ReleaseConfig, NoFileIsNoConfigurationAndAFolderOfThatNameCannotBeRead) {
  TemporaryFolder folder;
  auto none = release_config::load(folder.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A folder under the file's name exists but yields no text, so it must be an error and not pass
  // for the "no file" result above.
  fs::create_directories(folder / std::string(kReleaseConfigFile));
  auto unreadable = release_config::load(folder.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), kReleaseConfigUnreadable);
}

TEST(ReleaseConfig, TheBuiltInTextIsTheServiceUpdatePathWithTheBuildsKey) {
  const std::string text = release_config::built_in_text();
  const std::string host(release_config::service_host());
  const std::string key(release_config::built_in_public_key());
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(text, "{\n  \"update_endpoint\": \"https://" + host +
                      "/desktop/update/{{target}}/{{arch}}/{{current_version}}\",\n  \"update_public_key\": \"" + key +
                      "\",\n  \"ca_file\": null\n}");
  // An empty base folder is enough because the built-in text has a null `ca_file`, which leaves no
  // path to resolve.
  auto config = release_config::parse(text, fs::path());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->update_public_key, key);
  EXPECT_FALSE(config->ca_file.has_value());
}

}  // namespace
}  // namespace kestrova::desktop::update
