// search_conversations through the dispatcher on the signed-in account's
// real conversation store.

#include <gtest/gtest.h>

#include "files_testing.hpp"
#include "kestrova/core/lib.hpp"

namespace kestrova::desktop::files::testing {
namespace {

// Fills the conversation store with rows of known age and queries it through the dispatcher,
// checking the page size, the newest-first order and the limits on a query's length and keyword
// count.
class GlobalSearchTest : public FilesDesktop {
 protected:
  void thread(const std::string& id, const std::string& title, std::int64_t updated_at) {
    auto inserted = signed_in.runtime().with_store([&](core::Store& store) {
      return store.connection().execute(
          "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
          "VALUES(?1,'workspace-default',?2,1,?3,'manual')",
          id, title, updated_at);
    });
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  shell::InvokeOutcome search(std::string_view query) { return signed_in.call("search_conversations", {{"query", query}}); }
};

TEST_F(GlobalSearchTest, FortyHitsAndTheQueryLimits) {
  // One match more than the page holds: ids t100 to t140 with times 1000 to 1040, so the newest,
  // t140, leads and "more" is true.
  for (int i = 0; i < 41; ++i) thread("t" + std::to_string(100 + i), "动量研究 " + std::to_string(i), 1000 + i);
  thread("other", "其他", 5000);
  auto found = search("动量研究");
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["items"].size(), 40u);
  EXPECT_EQ(found.value["more"], true);
  EXPECT_EQ(found.value["items"][0]["thread_id"], "t140");
  EXPECT_TRUE(found.value["items"][0]["run_id"].is_null());
  // A blank query lists recent conversations, so "other" leads with its time of 5000.
  auto latest = search("   ");
  EXPECT_EQ(latest.value["items"][0]["thread_id"], "other");

  EXPECT_TRUE(search(std::string(159, 'a') + " ").ok);
  // Length is measured before trimming: 160 letters and a space make 161 characters.
  EXPECT_EQ(search(std::string(160, 'a') + " ").value, error_of("搜索内容不能超过 160 个字符"));
  EXPECT_TRUE(search("a a a a a a a a").ok);
  // Repeated words count separately, so nine times "a" is nine keywords.
  EXPECT_EQ(search("a a a a a a a a a").value, error_of("请使用不超过 8 个关键词"));
}

}  // namespace
}  // namespace kestrova::desktop::files::testing
