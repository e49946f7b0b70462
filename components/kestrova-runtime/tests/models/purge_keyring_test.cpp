// Purging credentials no saved version uses, against a real store and a real
// Secret Service (tests/support/with-keyring runs this program).

#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace kestrova::runtime {
namespace {

// Targets differ only in the last segment, the version. The segment before it is the id of the
// configuration saved in the test.
std::string purge_target(std::string_view version) {
  return "Kestrova/v3/2222222222222222222222222222222222222222222222222222222222222222/scope/model/"
         "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e/" + std::string(version);
}

// Saves v1 and then v2 of one configuration, each with its own key, which leaves v1's key as the
// orphan. Loading v1's key before and after the purge shows what the purge takes away.
TEST(PurgeOrphanCredentials, DeletesTheOldVersionsCredentialAndKeepsTheCurrent) {
  // The test writes and deletes entries in whichever Secret Service answers, so it runs only when
  // the variable marks a private one.
  if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
  std::string tmpl = (std::filesystem::temp_directory_path() / "purge-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so the path is read from the string only after
  // the call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  {
    auto opened = core::Store::open(dir / "client.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    core::Store store = std::move(*opened);
    core::ModelConfig config;
    config.id = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
    config.version = "v1";
    config.name = "模型";
    config.preset = "custom";
    config.base_url = "https://h/v1";
    config.model = "m";
    core::model_catalog::ModelEntry first{config, std::nullopt};
    ASSERT_TRUE(core::model_catalog::save_model_version_entry(store, std::span(&first, 1), purge_target("v1")));
    ASSERT_TRUE(credential_store::write(purge_target("v1"), "sk-old"));
    config.version = "v2";
    core::model_catalog::ModelEntry second{config, std::string("v1")};
    ASSERT_TRUE(core::model_catalog::save_model_version_entry(store, std::span(&second, 1), purge_target("v2")));
    ASSERT_TRUE(credential_store::write(purge_target("v2"), "sk-new"));

    // Holds the store by reference, so it is valid only inside this block.
    models::StoreAccess access = [&store](const std::function<void(core::Store&)>& work) { work(store); };
    // Without auth no key would be looked up at all, and the version set back to v1 selects whose
    // stored key is loaded.
    config.auth = true;
    config.version = "v1";
    // Before the purge the old version's key still loads, short as it is (it
    // was stored before keys had a floor); a typed key wins, and a typed key
    // as short is refused.
    EXPECT_EQ(models::load_model_with_key(access, config, std::nullopt).value_or("?"), "sk-old");
    // Blank typed text counts as none, so the stored key is used.
    EXPECT_EQ(models::load_model_with_key(access, config, "  ").value_or("?"), "sk-old");
    EXPECT_EQ(models::load_model_with_key(access, config, "sk-typed-0123456789").value_or("?"), "sk-typed-0123456789");
    EXPECT_EQ(models::load_model_with_key(access, config, " sk-spaced-0123456789 ").value_or("?"), " sk-spaced-0123456789 ");
    // Without its padding this key has eight characters.
    auto short_typed = models::load_model_with_key(access, config, " sk-typed       ");
    ASSERT_FALSE(short_typed);
    EXPECT_EQ(short_typed.error(), model_credentials::kKeyTooShortMessage);

    models::purge_orphan_credentials(access);

    // The star takes the result of a read that succeeded; the empty optional inside it means that
    // no entry exists.
    EXPECT_FALSE(*credential_store::read(purge_target("v1")));
    EXPECT_EQ((*credential_store::read(purge_target("v2")))->view(), "sk-new");
    auto orphans = core::model_catalog::orphan_secret_refs(store);
    ASSERT_TRUE(orphans);
    EXPECT_TRUE(orphans->empty());
    auto old = core::model_catalog::load_model_version(store, config.id, "v1");
    ASSERT_TRUE(old);
    // The old version itself still loads; only its reference to the credential is cleared.
    EXPECT_FALSE(old->secret_ref);
    // The purged version now needs a key again.
    auto purged = models::load_model_with_key(access, config, std::nullopt);
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error(), "请填写 API Key");
    // Three characters are too short as well, yet the error is about the text, so the control
    // character is checked before the length.
    auto control = models::load_model_with_key(access, config, std::string("sk") + char(0x7f));
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error(), models::kBadKeyTextMessage);
    // A configuration without auth drops even a typed key and gives an empty one. The "?" fallback
    // keeps that apart from an error.
    config.auth = false;
    EXPECT_EQ(models::load_model_with_key(access, config, "sk-dropped").value_or("?"), "");
  }
  // The purge kept this entry, so the test removes it. The store closed with the block above,
  // before its folder is deleted.
  credential_store::remove(purge_target("v2"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::runtime
