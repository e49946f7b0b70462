/*
 * Exercises claiming, reading and checking the JSON record that marks a folder as storage of one
 * product, kind, instance and id. Most tests put a record or stray content under the fixture's
 * root_, call one of the identity functions, then compare both the error text and what remains on
 * disk. Reading an application root claims it when it is new, while a plain check creates nothing.
 * The last test lets two child processes claim one root at the same time and requires both to end
 * with the same id.
 */
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::storage_paths {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// A valid id in plain lower-case form, so a record built with it fails only because of the member
// the case changes.
constexpr const char* kId = "9f0c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f";

class StorageIdentityTest : public testing::StorageTest {
 protected:
  fs::path identity_file() { return root_ / "app" / "config" / "storage.json"; }

  // Plants a record without going through a claim, so no .storage.lock appears next to it.
  void write_identity(const std::string& text) { write_file(identity_file(), text); }

  // `members` is pasted in unchanged after "instance", so it must be empty or start with a comma.
  // An empty string gives valid JSON that lacks storage_id.
  static std::string identity_text(const std::string& members) {
    return R"({"schema_version":1,"product":"app.kestrova.desktop","kind":"application","instance":"kestrova")" +
           members + "}";
  }
};

TEST_F(StorageIdentityTest, AMissingRootIsCreatedLockedAndClaimed) {
  fs::path app = root_ / "new" / "app";
  auto identity = read_application_identity(app, "kestrova");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_TRUE(base::is_uuid(identity->storage_id));
  EXPECT_EQ(identity->kind, "application");
  // An exact listing, so a temporary file left by the write would fail here as well.
  EXPECT_EQ(testing::tree(app), (std::set<std::string>{".storage.lock", "config", "config/storage.json"}));
  EXPECT_EQ(read_file(app / ".storage.lock"), "");

  // The second read must hand back the stored id; a fresh one would orphan whatever already refers
  // to the first.
  auto again = read_application_identity(app, "kestrova");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->storage_id, identity->storage_id);

  // A market identity lies directly in its root, so no config folder appears, unlike for an
  // application.
  auto market = claim_directory_identity(root_ / "market", "storage.json", "market", "kestrova");
  ASSERT_TRUE(market.has_value()) << market.error();
  EXPECT_EQ(entry_names(root_ / "market"), (std::set<std::string>{".storage.lock", "storage.json"}));
}

TEST_F(StorageIdentityTest, OnlyAnUnclaimedRootMayBeClaimed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* kind;
    std::string error;  // empty: claimed
  };
  const std::string refused(kUnregisteredContentMessage);
  // An empty config folder is tolerated only for an application, whose identity file goes inside
  // it. For a market the same folder counts as foreign content.
  const Case cases[] = {
      {"empty", [](const fs::path& root) { fs::create_directories(root); }, "market", ""},
      {"lock only", [](const fs::path& root) { write_file(root / ".storage.lock", ""); }, "market", ""},
      {"empty config", [](const fs::path& root) { fs::create_directories(root / "config"); }, "application", ""},
      {"empty config, market", [](const fs::path& root) { fs::create_directories(root / "config"); }, "market", refused},
      {"config with a file", [](const fs::path& root) { write_file(root / "config" / "general.json", "{}"); },
       "application", refused},
      {"stray file", [](const fs::path& root) { write_file(root / "client.sqlite", "old"); }, "application", refused},
      {"stray file behind a lock", [](const fs::path& root) {
         // An existing lock does not vouch for its neighbours: old.txt still blocks the claim.
         write_file(root / ".storage.lock", "");
         write_file(root / "old.txt", "old");
       }, "market", refused},
      {"leftover of a crashed claim", [](const fs::path& root) {
         // A .tmp file is taken as the rest of an interrupted write and does not block a new
         // claim, although it holds broken JSON.
         write_file(root / ".storage.lock", "");
         write_file(root / "config" / ".tmpAb3xYz", "{");
       }, "application", ""},
      {"leftover beside a market identity", [](const fs::path& root) { write_file(root / ".tmp000000", "{"); },
       "market", ""},
      {"a link", [](const fs::path& root) {
         // A link has its own message, distinct from the one for unregistered content.
         fs::create_directories(root);
         fs::create_symlink("/tmp", root / "elsewhere");
       }, "market", std::string(kLinkRefusedMessage)},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path root = root_ / std::to_string(n++);
    c.prepare(root);
    std::set<std::string> before = testing::tree(root);
    // The std::string is needed: comparing c.kind with a literal directly would compare pointers.
    std::string file = std::string(c.kind) == "market" ? "storage.json" : "config/storage.json";
    auto claimed = claim_directory_identity(root, file, c.kind, "kestrova");
    if (c.error.empty()) {
      EXPECT_TRUE(claimed.has_value()) << c.name << ": " << claimed.error();
    } else {
      // ASSERT rather than EXPECT, since error() may not be called on a result that holds a value.
      ASSERT_FALSE(claimed.has_value()) << c.name;
      EXPECT_EQ(claimed.error(), c.error) << c.name;
      std::set<std::string> after = testing::tree(root);
      // A refused claim may still leave its lock file, so the lock is dropped from both listings.
      // Everything else must be as it was.
      after.erase(".storage.lock");
      before.erase(".storage.lock");
      EXPECT_EQ(after, before) << c.name;
    }
  }
}

TEST_F(StorageIdentityTest, ADamagedOrForeignIdentityIsRefusedAndKept) {
  const std::string damaged(kDamagedIdentityMessage);
  const std::string mismatch(kIdentityMismatchMessage);
  // Text that does not fit the record's shape is damaged: an extra, missing or null member, or no
  // JSON at all. A record that fits but holds a wrong value is a mismatch, and this includes a
  // storage_id that is a string but no UUID.
  const std::pair<std::string, std::string> cases[] = {
      {identity_text(std::string(R"(,"storage_id":")") + kId + "\"" + R"(,"extra":true)"), damaged},
      {identity_text(""), damaged},
      {"not json", damaged},
      {identity_text(R"(,"storage_id":null)"), damaged},
      {R"({"schema_version":2,"product":"app.kestrova.desktop","kind":"application","instance":"kestrova","storage_id":")" +
           std::string(kId) + "\"}",
       mismatch},
      {R"({"schema_version":1,"product":"APP.KESTROVA.DESKTOP","kind":"application","instance":"kestrova","storage_id":")" +
           std::string(kId) + "\"}",
       mismatch},
      {R"({"schema_version":1,"product":"app.kestrova.desktop","kind":"market","instance":"kestrova","storage_id":")" +
           std::string(kId) + "\"}",
       mismatch},
      {R"({"schema_version":1,"product":"app.kestrova.desktop","kind":"application","instance":"other","storage_id":")" +
           std::string(kId) + "\"}",
       mismatch},
      {identity_text(R"(,"storage_id":"not-a-uuid")"), mismatch},
  };
  for (const auto& [text, message] : cases) {
    write_identity(text);
    EXPECT_EQ(read_application_identity(root_ / "app", "kestrova").error(), message) << text;
    // The refused record stays byte for byte, so a wrong instance cannot overwrite another owner's
    // identity.
    EXPECT_EQ(read_file(identity_file()), text);
  }
}

TEST_F(StorageIdentityTest, CheckingAcceptsEveryUuidFormAndCreatesNoLock) {
  // Upper case in braces, the urn prefix and the form without hyphens all spell the same id as
  // kId.
  for (std::string form : {std::string("{9F0C2D4E-1B2A-4C3D-8E9F-0A1B2C3D4E5F}"), std::string("urn:uuid:") + kId,
                           std::string("9f0c2d4e1b2a4c3d8e9f0a1b2c3d4e5f")}) {
    write_identity(identity_text(R"(,"storage_id":")" + form + "\""));
    auto identity = read_application_identity(root_ / "app", "kestrova");
    ASSERT_TRUE(identity.has_value()) << form << ": " << identity.error();
    EXPECT_EQ(identity->storage_id, form);  // handed back as stored
  }
  EXPECT_TRUE(check_directory_identity(root_ / "app", "config/storage.json", "application", "kestrova").has_value());
  // With an identity present, neither the read nor the check took the lock, so config is still the
  // only entry.
  EXPECT_EQ(entry_names(root_ / "app"), std::set<std::string>{"config"});
}

TEST_F(StorageIdentityTest, CheckingAMissingIdentityGivesThePlatformsText) {
  fs::create_directories(root_ / "app");
  EXPECT_EQ(check_directory_identity(root_ / "app", "config/storage.json", "application", "kestrova").error(),
            "系统找不到指定的文件或文件夹");
  // Unlike read_application_identity, the check does not claim an empty folder.
  EXPECT_TRUE(fs::is_empty(root_ / "app"));
}

TEST_F(StorageIdentityTest, InstanceIdsAreChecked) {
  EXPECT_TRUE(read_application_identity(root_ / "a", std::string(128, 'k')).has_value());
  EXPECT_TRUE(read_application_identity(root_ / "b", "Kestrova-2.test").has_value());
  // The length limit lies between 128 and 129. Hyphens, dots and capitals pass above, while an
  // empty id, an underscore or a space is refused.
  for (std::string bad : {std::string(129, 'k'), std::string(), std::string("a_b"), std::string("a b")}) {
    EXPECT_EQ(read_application_identity(root_ / "c", bad).error(), kInvalidInstanceMessage) << bad;
  }
  // The instance is checked before the root is touched, so a bad one leaves no folder behind.
  EXPECT_FALSE(fs::exists(root_ / "c"));
}

TEST_F(StorageIdentityTest, RootsMustBeDedicatedFolders) {
  EXPECT_EQ(read_application_identity("/", "kestrova").error(),
            "请选择本地磁盘中的专用完整目录，不能使用磁盘根目录");
  EXPECT_EQ(read_application_identity("relative/app", "kestrova").error(),
            "请选择本地磁盘中的专用完整目录，不能使用磁盘根目录");
}

TEST_F(StorageIdentityTest, TwoProcessesClaimingOneRootShareOneIdentity) {
  // Each round takes a fresh root, because only the first claim of a root can race.
  for (int round = 0; round < 10; ++round) {
    fs::path root = root_ / ("root" + std::to_string(round));
    testing::Gate gate;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      // A child reports through its exit status and a file, as the parent does not see changes to
      // a forked child's memory.
      children.push_back(testing::fork_child([&, i] {
        gate.wait();
        auto identity = claim_directory_identity(root, "storage.json", "market", "kestrova");
        if (!identity) return 1;
        write_file(root_ / ("seen" + std::to_string(round) + "-" + std::to_string(i)), identity->storage_id);
        return 0;
      }));
    }
    // Opened only after both children exist, so that they start the claim as close together as
    // possible.
    gate.open();
    // Both must have ended before the files they write are read.
    for (pid_t child : children) ASSERT_EQ(testing::wait_child(child), 0);
    std::string first = read_file(root_ / ("seen" + std::to_string(round) + "-0"));
    EXPECT_TRUE(base::is_uuid(first));
    EXPECT_EQ(read_file(root_ / ("seen" + std::to_string(round) + "-1")), first);
    EXPECT_EQ(entry_names(root), (std::set<std::string>{".storage.lock", "storage.json"}));
  }
}

}  // namespace
}  // namespace kestrova::core::storage_paths
