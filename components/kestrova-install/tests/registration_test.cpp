/*
 * Checks how an installation is entered in two registry keys, read back and removed, against a
 * registry kept in a temporary folder. The fixture installs a copy of the program with a registry
 * that counts its calls and can refuse one chosen write, and its tests then change keys, values or
 * program files and look at the error text that comes back. Changes go through the counting
 * registry, while some results are read by a second store opened on the same folder. A test that
 * wants a write refused has to reset the write counter first, since installing and earlier writes
 * share it.
 */
#include "kestrova/install/registration.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/ids.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/test_support/installed_copy.hpp"

namespace kestrova::install::registration {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using registry_access::Registry;
using registry_access::RegistryError;
using registry_access::RegistryKey;
using registry_access::RegistryResult;
using test_support::TemporaryFolder;

constexpr std::string_view kInstance = "fixture-registration";

// The store's registry, counting every call and failing the set call of number `fail_set_at`.
class CountingRegistry final : public Registry {
 public:
  explicit CountingRegistry(const fs::path& folder) : store_(registry_access::store_registry(folder)) {}

  int calls = 0;
  int sets = 0;
  // Counted from 1, because `sets` is raised before it is compared; the default 0 therefore
  // refuses no write.
  int fail_set_at = 0;

  RegistryResult<RegistryKey> open_key(std::string_view path) override {
    ++calls;
    return store_->open_key(path);
  }
  RegistryResult<RegistryKey> create_key(std::string_view path) override {
    ++calls;
    return store_->create_key(path);
  }
  RegistryResult<std::string> query_text(const RegistryKey& key, std::string_view name) override {
    ++calls;
    return store_->query_text(key, name);
  }
  RegistryResult<> set_value(const RegistryKey& key, std::string_view name, const RegistryValue& value) override {
    ++calls;
    // The refused write returns before it reaches the store, so the value stays as it was. The
    // match is on one number: with 3, writes 1 and 2 land, the third is refused and a fourth would
    // go through again.
    if (++sets == fail_set_at) return std::unexpected(RegistryError{5, "Access is denied. (os error 5)"});
    return store_->set_value(key, name, value);
  }
  RegistryResult<> delete_tree(std::string_view path) override {
    ++calls;
    return store_->delete_tree(path);
  }

 private:
  std::unique_ptr<Registry> store_;
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = test_support::install_with_writers(test_support::setup_package_v1(std::string(kInstance)),
                                               folder_ / "program", folder_ / "data", &registry_);
    installation_key_ = *installation_key_path(kInstance);
    uninstall_key_ = *uninstall_key_path(kInstance);
  }
  // The key is created when absent; an existing key keeps its other values, which the cases that
  // alter a single value rely on. A failed assertion leaves this helper only, not the calling
  // test.
  void set_text(const std::string& key, std::string_view name, std::string text) {
    ASSERT_TRUE(registry_.set_value(*registry_.create_key(key), name, RegistryValue::text(std::move(text))));
  }
  // Turns success into a word so that one comparison covers both outcomes. A reading that succeeds
  // but finds no installation also gives "registered", so that case has to call
  // `read_registration` itself.
  std::string read_error() {
    auto read = read_registration(registry_, kInstance);
    return read ? "registered" : read.error();
  }

  // Declared before `registry_`, whose initializer uses the path; the folder is also destroyed
  // after the registry that works in it.
  TemporaryFolder folder_;
  CountingRegistry registry_{folder_ / "registry"};
  test_support::InstalledCopy copy_;
  std::string installation_key_, uninstall_key_;
};

TEST_F(RegistrationTest, InstancesAreCheckedBeforeAnyRegistryCall) {
  // 128 characters is the longest instance accepted; the loop below starts with 129, then tries
  // the empty text, an underscore and a dot.
  EXPECT_EQ(*installation_key_path(std::string(128, 'a')), "Software\\Kestrova\\Installations\\" + std::string(128, 'a'));
  EXPECT_EQ(*uninstall_key_path("fixture-a"), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova-fixture-a");
  installation::Record record = copy_.record;
  for (const std::string& instance : {std::string(129, 'a'), std::string(), std::string("a_b"), std::string("a.b")}) {
    // Reset for each instance, so that the zero expected below covers exactly the three calls of
    // this round.
    registry_.calls = 0;
    record.package.instance = instance;
    EXPECT_EQ(register_installation(registry_, record).error(), kInstanceInvalid) << instance;
    EXPECT_EQ(read_registration(registry_, instance).error(), kInstanceInvalid) << instance;
    EXPECT_EQ(remove_registration(registry_, instance).error(), kInstanceInvalid) << instance;
    EXPECT_EQ(registry_.calls, 0) << instance;
  }
}

TEST_F(RegistrationTest, BothKeysHoldTheNineValuesAndKeepOthers) {
  // Written before registering, to show that registering adds to an existing uninstall key and
  // does not replace it.
  set_text(uninstall_key_, "Comments", "kept");
  ASSERT_TRUE(register_installation(registry_, copy_.record));
  // Reads the folder directly, past the counting wrapper, so the values are checked as stored and
  // with their types, which `query_text` would not show for the two numbers.
  const platform::RegistryStore store(folder_ / "registry");
  const fs::path program = copy_.program;
  const std::vector<std::pair<std::string, RegistryValue>> expected = {
      {"InstallLocation", RegistryValue::text(program.string())},
      {"InstallId", RegistryValue::text(copy_.record.install_id)},
      {"DisplayName", RegistryValue::text("Kestrova Acceptance")},
      {"DisplayVersion", RegistryValue::text("1.0.0")},
      {"Publisher", RegistryValue::text("Kestrova")},
      {"DisplayIcon", RegistryValue::text((program / "kestrova-desktop").string())},
      {"UninstallString", RegistryValue::text("\"" + (program / "uninstall").string() + "\"")},
      {"NoModify", RegistryValue::dword(1)},
      {"NoRepair", RegistryValue::dword(1)},
  };
  for (const std::string& key : {installation_key_, uninstall_key_}) {
    for (const auto& [name, value] : expected) EXPECT_EQ(store.value(key, name).value(), value) << key << " " << name;
  }
  EXPECT_EQ(store.value(uninstall_key_, "Comments").value(), RegistryValue::text("kept"));
  EXPECT_EQ(*read_registration(registry_, kInstance), copy_.program);
}

TEST_F(RegistrationTest, EachCheckOfTheReadingHasItsText) {
  // `change` runs after a good registration has been read back, and `expected` is the error text
  // the next reading must give.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  // Each case breaks one thing in one place. Locations are compared as written: a single "/" at
  // the end is already a difference, although it names the same folder.
  const std::vector<Case> cases = {
      {"uninstall key gone", [&] { (void)registry_.delete_tree(uninstall_key_); }, std::string(kUninstallKeyMissing)},
      {"location a number",
       [&] {
         (void)registry_.set_value(*registry_.create_key(installation_key_), "InstallLocation",
                                   RegistryValue::dword(1));
       },
       std::string(kRegistrationDamaged)},
      {"trailing separator", [&] { set_text(uninstall_key_, "InstallLocation", copy_.program.string() + "/"); },
       std::string(kUninstallLocationDiffers)},
      {"other install id", [&] { set_text(installation_key_, "InstallId", "6f9619ff-8b86-4d11-b42d-00c04fc964ff"); },
       std::string(kRegistrationDiffers)},
      {"other version", [&] { set_text(installation_key_, "DisplayVersion", "1.0.1"); },
       std::string(kRegistrationDiffers)},
      {"program changed", [&] { test_support::write_file(copy_.program / "kestrova-desktop", "other program"); },
       std::string(kMainProgramMismatch)},
  };
  for (const Case& c : cases) {
    // Registering and rebuilding the package put back the keys and the program files, so a case
    // sees its own change alone, whatever the case before it did. The reading that follows proves
    // this before the next change.
    ASSERT_TRUE(register_installation(registry_, copy_.record));
    test_support::build_setup_package(copy_.program, test_support::setup_package_v1(std::string(kInstance)));
    ASSERT_EQ(read_error(), "registered") << c.name;
    c.change();
    EXPECT_EQ(read_error(), c.expected) << c.name;
  }
  // An uninstall key alone is no registration.
  ASSERT_TRUE(registry_.delete_tree(installation_key_));
  // The last case left the main program altered, yet the result is an empty value and no error:
  // without the installation key the reading ends before the program is compared.
  auto alone = read_registration(registry_, kInstance);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_FALSE(*alone);
}

TEST_F(RegistrationTest, AFailedWriteKeepsWhatWasWrittenAndRemovalIsIdempotent) {
  // Clears both keys, so that what is found after the failure can only come from the failed
  // attempt.
  ASSERT_TRUE(remove_registration(registry_, kInstance));
  registry_.sets = 0;
  registry_.fail_set_at = 3;
  auto failed = register_installation(registry_, copy_.record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Access is denied. (os error 5)");
  // This store also serves the checks after the removal below, so it has to show changes made
  // through the other registry object after it was opened.
  const platform::RegistryStore store(folder_ / "registry");
  EXPECT_TRUE(store.value(installation_key_, "InstallLocation").value());
  EXPECT_TRUE(store.value(installation_key_, "InstallId").value());
  EXPECT_FALSE(store.value(installation_key_, "DisplayName").value());
  // The installation key is filled before the uninstall key is created, and a failure does not
  // undo the writes already made.
  EXPECT_FALSE(store.has_key(uninstall_key_));
  // The uninstall key is missing too, but the gap in the installation key is reported first.
  EXPECT_EQ(read_error(), kRegistrationVersionMissing) << "the half-written registration reads as its first gap";

  ASSERT_TRUE(remove_registration(registry_, kInstance));
  EXPECT_FALSE(store.has_key(installation_key_));
  EXPECT_TRUE(remove_registration(registry_, kInstance)) << "removing twice succeeds";
}

TEST(InstallId, AReplacedInstallationKeepsItsId) {
  // A given id is passed through without a check of its form: "kept-id" is no UUID.
  EXPECT_EQ(assign_install_id(std::string("kept-id")), "kept-id");
  const std::string fresh = assign_install_id(std::nullopt);
  EXPECT_TRUE(base::is_uuid(fresh)) << fresh;
  EXPECT_NE(fresh, assign_install_id(std::nullopt));
}

}  // namespace
}  // namespace kestrova::install::registration
