/*
 * Exercises the registry interface on a JSON store in a temporary folder: values by type, exact
 * key names, removal of whole trees, and errors. The thread through the tests is which failures
 * count as "not found", since a caller may take those for an absent key or value, while a damaged
 * or unavailable store must stay a real error. The last test shows that the registry chosen from
 * the environment and the desktop's own store share one folder.
 */
#include "kestrova/install/registry_access.hpp"

#include <gtest/gtest.h>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install::registry_access {
namespace {

using platform::RegistryValue;
using test_support::TemporaryFolder;

constexpr std::string_view kKey = "Software\\Kestrova\\Installations\\fixture-a";

TEST(RegistryAccess, ValuesReadAsTextByTheirType) {
  TemporaryFolder folder;
  auto registry = store_registry(folder.path());
  auto key = registry->create_key(kKey);
  ASSERT_TRUE(key) << key.error().text;
  ASSERT_TRUE(registry->set_value(*key, "InstallLocation", RegistryValue::text("/opt/研究")));
  ASSERT_TRUE(registry->set_value(*key, "Expanded", RegistryValue::expand_text("%HOME%\\x")));
  ASSERT_TRUE(registry->set_value(*key, "NoModify", RegistryValue::dword(1)));

  auto opened = registry->open_key(kKey);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(registry->query_text(*opened, "InstallLocation"), "/opt/研究");
  EXPECT_EQ(registry->query_text(*opened, "Expanded"), "%HOME%\\x") << "read as written, not expanded";

  // A number is not converted to "1"; it fails with a type error that must not pass for a missing
  // value.
  const auto number = registry->query_text(*opened, "NoModify");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().code, kBadFileType);
  EXPECT_FALSE(is_not_found(number.error()));
  EXPECT_TRUE(number.error().text.ends_with(" (os error 222)")) << number.error().text;

  const auto missing = registry->query_text(*opened, "InstallId");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(missing.error().text, "系统找不到指定的文件或文件夹 (os error 2)");
}

TEST(RegistryAccess, KeysOpenOnlyWhenTheyExistAndTreesGoWhole) {
  TemporaryFolder folder;
  auto registry = store_registry(folder.path());
  const std::string below = std::string(kKey) + "\\Sub";
  ASSERT_TRUE(registry->create_key(kKey));
  EXPECT_TRUE(registry->open_key(kKey)) << "a created key exists without values";
  ASSERT_TRUE(registry->set_value(*registry->create_key(below), "v", RegistryValue::text("x")));

  // One path differs in the case of a letter, the other in a trailing backslash; neither is folded
  // or trimmed to match.
  for (std::string_view other : {std::string_view("Software\\Kestrova\\Installations\\fixture-A"),
                                 std::string_view("Software\\Kestrova\\Installations\\fixture-a\\")}) {
    const auto opened = registry->open_key(other);
    ASSERT_FALSE(opened) << other << ": keys compare byte for byte";
    EXPECT_TRUE(is_not_found(opened.error()));
  }
  ASSERT_TRUE(registry->delete_tree(kKey));
  EXPECT_TRUE(is_not_found(registry->open_key(below).error()));
  // A second deletion reports not found, so a caller that wants removal to be repeatable, as
  // `remove_registration` does, has to accept that error.
  const auto again = registry->delete_tree(kKey);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_not_found(again.error()));
}

TEST(RegistryAccess, ADamagedStoreIsItsTextNeverAMissingKey) {
  TemporaryFolder folder;
  // The JSON breaks off after naming the key "A", so an answer of "no such key" would be wrong.
  test_support::write_file(folder / "registry.json", R"({"keys": {"A": )");
  auto registry = store_registry(folder.path());
  const auto opened = registry->open_key("A");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(is_not_found(opened.error()));
  EXPECT_EQ(opened.error().text, "注册表文件已损坏");
  // The key is built by hand because `open_key` cannot supply one here. Creating a key fails as
  // well, so a damaged file is not taken for an empty store.
  EXPECT_EQ(registry->query_text(RegistryKey{"A"}, "v").error().text, "注册表文件已损坏");
  EXPECT_EQ(registry->delete_tree("A").error().text, "注册表文件已损坏");
  EXPECT_EQ(registry->create_key("B").error().text, "注册表文件已损坏");

  // Having no folder at all is an error too, and likewise not a missing key.
  auto nowhere = store_registry(std::nullopt);
  const auto without = nowhere->open_key("A");
  ASSERT_FALSE(without);
  EXPECT_FALSE(is_not_found(without.error()));
}

TEST(RegistryAccess, TheUserRegistryIsTheDesktopsStore) {
  TemporaryFolder folder;
  // All other variables read as unset, so the folder follows from this one value and not from the
  // environment of the test run.
  const auto variable = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return folder.path().string();
    return std::nullopt;
  };
  auto registry = user_registry(variable);
  ASSERT_TRUE(registry->create_key(kKey));
  platform::RegistryStore desktop(*platform::RegistryStore::default_folder(variable));
  EXPECT_TRUE(desktop.has_key(kKey));
}

}  // namespace
}  // namespace kestrova::install::registry_access
