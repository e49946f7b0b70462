// The draft keys of frontend/contract/draft-keys.json: each request in the
// form the front end sends reads as a composer request whose draft key is
// the one the front end derives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrova/base/json.hpp"
#include "kestrova/core/drafts.hpp"

namespace kestrova::desktop {
namespace {

TEST(DraftKeyVectors, TheFrontEndsRequestsGiveTheSameKeys) {
  const std::filesystem::path path = std::filesystem::path(KESTROVA_SOURCE_DIR) / "apps/desktop/frontend/contract/draft-keys.json";
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto file = base::json::read<nlohmann::json>(text);
  ASSERT_TRUE(file.has_value()) << path;
  ASSERT_FALSE((*file)["vectors"].empty());
  for (const auto& vector : (*file)["vectors"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    auto request = base::json::from_value<core::ComposerRequest>(vector["request"]);
    ASSERT_TRUE(request.has_value()) << request.error().text();
    EXPECT_EQ(core::draft_key_of(*request), vector["key"].get<std::string>());
  }
}

}  // namespace
}  // namespace kestrova::desktop
