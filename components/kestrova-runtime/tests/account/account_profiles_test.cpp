// The account client behind the profiles' account interface: the scope of
// an account, the web-search copy of an account runtime, and the signed-out
// check on the guest's and on an account's scope.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using namespace std::chrono_literals;

TEST(AccountProfiles, TheClientNamesTheScopeAndGuardsTheSignIn) {
  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  ProfileConfig base = account_config(dir.path());
  base.profile_dir = dir.path() / "root";
  auto profiles = RuntimeProfiles::create(base, provider_list(), doubles.table(loop),
                                          ProfileTimings{.update_wait = 2000ms, .suspend_wait = 250ms,
                                                         .deactivate_wait = 2000ms});
  ASSERT_TRUE(profiles) << profiles.error();
  auto client = std::make_shared<account::AccountClient>("instance-1", account::Unconfigured{});

  EXPECT_TRUE(account::require_signed_out(**profiles));
  loop.run(ProfilesAsync::deactivate(*profiles));
  auto opened = (*profiles)->activate("user-1", client);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*profiles)->scope(), base::sha256_hex(client->credential_target() + "|user-1"));
  EXPECT_EQ(account::require_signed_out(**profiles).error(), account::AccountError::local("请先退出当前账号。"));
  const auto copy = (*opened)->web_search_client();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), client.get());
  EXPECT_EQ(copy->account_namespace(), client->credential_target());
  opened->reset();
  loop.run(ProfilesAsync::deactivate(*profiles));
}

}  // namespace
}  // namespace kestrova::runtime
