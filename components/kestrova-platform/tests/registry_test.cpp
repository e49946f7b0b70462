#include "kestrova/platform/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(RegistryTest, ValuesSurviveReopeningAndTreesGoWhole) {
  RegistryStore store(root_ / "nested" / "kestrova");
  EXPECT_EQ(*store.value("Software\\A", "x"), std::nullopt);  // no file yet
  ASSERT_TRUE(store.set_value("Software\\A", "", RegistryValue::text("默认")));
  ASSERT_TRUE(store.set_value("Software\\A\\B", "Count", RegistryValue::dword(7)));
  ASSERT_TRUE(store.set_value("Software\\AB", "Path", RegistryValue::expand_text("%HOME%")));
  ASSERT_TRUE(store.set_value("Software\\A", "", RegistryValue::text("替换")));
  ASSERT_TRUE(store.create_key("Software\\Empty"));
  ASSERT_TRUE(store.create_key("Software\\A"));  // an existing key keeps its values

  RegistryStore reopened(root_ / "nested" / "kestrova");
  EXPECT_EQ(*reopened.value("Software\\A", ""), RegistryValue::text("替换"));
  EXPECT_EQ(*reopened.value("Software\\A\\B", "Count"), RegistryValue::dword(7));
  EXPECT_EQ(*reopened.value("Software\\A\\B", "Other"), std::nullopt);
  EXPECT_EQ(reopened.find_key("Software\\Empty"), true);
  EXPECT_EQ(reopened.find_key("Software\\Other"), false);
  ASSERT_TRUE(reopened.delete_tree("Software\\A"));
  ASSERT_TRUE(reopened.delete_tree("Software\\Missing"));
  EXPECT_FALSE(reopened.has_key("Software\\A"));
  EXPECT_FALSE(reopened.has_key("Software\\A\\B"));
  // A key that merely starts with the same letters is another key.
  EXPECT_EQ(*reopened.value("Software\\AB", "Path"), RegistryValue::expand_text("%HOME%"));
  EXPECT_FALSE(fs::exists(root_ / "nested" / "kestrova" / "registry.json.tmp"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  RegistryStore store(root_);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&store, i] {
      for (int j = 0; j < 10; ++j) {
        EXPECT_TRUE(store.set_value("K" + std::to_string(i), "v" + std::to_string(j), RegistryValue::dword(j)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 10; ++j) EXPECT_EQ(*store.value("K" + std::to_string(i), "v" + std::to_string(j)), RegistryValue::dword(j));
  }
}

TEST_F(RegistryTest, ADamagedOrUnreadableDocumentIsAnErrorNotAnEmptyRegistry) {
  RegistryStore store(root_);
  std::ofstream(root_ / "registry.json") << "{\"keys\": [";
  EXPECT_FALSE(store.value("K", "v"));
  EXPECT_FALSE(store.set_value("K", "v", RegistryValue::dword(1)));
  EXPECT_FALSE(store.create_key("K"));
  ASSERT_FALSE(store.find_key("K"));  // damage, not an absent key
  EXPECT_EQ(store.find_key("K").error(), "注册表文件已损坏");
  fs::remove(root_ / "registry.json");
  fs::create_directory(root_ / "registry.json");
  EXPECT_FALSE(store.value("K", "v"));
  EXPECT_FALSE(store.set_value("K", "v", RegistryValue::dword(1)));

  EXPECT_EQ(RegistryStore::default_folder([](std::string_view name) -> std::optional<std::string> {
              if (name == "HOME") return "/home/u";
              return std::nullopt;
            }),
            fs::path("/home/u/.config/kestrova"));
  EXPECT_EQ(RegistryStore::default_folder([](std::string_view name) -> std::optional<std::string> {
              if (name == "XDG_CONFIG_HOME") return "/x/config";
              return "/home/u";
            }),
            fs::path("/x/config/kestrova"));
}

}  // namespace
}  // namespace kestrova::platform
