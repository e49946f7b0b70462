// The research search index over a real cache file, fed by a scripted
// research service: the paging by generation and cursor, resets and
// removals, refused pages, and one refresh of a profile at a time.

#include "kestrova/runtime/research/research_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "../conversation/conversation_testing.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using Reply = std::expected<json, std::string>;

// One entry of a change page. A null `item` makes it a removal of the document with that id.
json doc(std::string id, std::string text, json item) {
  return {{"id", std::move(id)}, {"item", std::move(item)}, {"text", std::move(text)}};
}
// `cursor` is the position reached after this page, and the next request sends it back. With
// `has_more` set, the same refresh goes on to ask for another page.
json page(std::string generation, std::uint64_t cursor, bool has_more, json documents, bool reset = false) {
  return {{"generation", std::move(generation)}, {"cursor", cursor}, {"reset", reset},
          {"has_more", has_more}, {"documents", std::move(documents)}};
}

// Feeds refresh_index from a queue of prepared pages and keeps each request in `asked`, so a test
// can check both what was found and which positions were requested.
class ResearchSearchIndex : public conversation_testing::ConversationTest {
 protected:
  // Serves the queued pages in order, recording what was asked.
  Reply serve(std::string_view operation, const json& args) {
    std::lock_guard lock(mutex_);
    asked.push_back({{"operation", operation}, {"args", args}});
    // An exhausted queue answers with an error, so a refresh that asks for more pages than the
    // test prepared fails visibly.
    if (pages.empty()) return std::unexpected(std::string("没有更多页"));
    json next = pages.front();
    pages.pop_front();
    return next;
  }
  Reply refresh(std::string_view query) {
    return research_search::refresh_index(
        *runtime, query, [this](ProfileRuntime&, std::string_view operation, const json& args) {
          return serve(operation, args);
        });
  }
  // The ids of the items that match `query`, after the queued pages (or,
  // with none queued, a page with nothing new at the given position).
  std::vector<std::string> ids(std::string_view query, const std::string& generation, std::uint64_t cursor) {
    // A refresh asks for at least one page, so an empty queue would fail it. The filler has to
    // repeat the current generation and cursor to be accepted without changing anything.
    if (pages.empty()) pages.push_back(page(generation, cursor, false, json::array()));
    auto found = refresh(query);
    std::vector<std::string> out;
    // An error comes back as one bracketed entry, so the comparison fails and prints the text.
    if (!found) return {"<" + found.error() + ">"};
    for (const auto& item : *found) out.push_back(item.at("id").get<std::string>());
    return out;
  }

  std::mutex mutex_;
  std::deque<json> pages;
  std::vector<json> asked;
};

TEST_F(ResearchSearchIndex, PagesAreAppliedInOrderBeforeTheQuery) {
  pages.push_back(page("g1", 2, true, json::array({doc("a", "沪深300 动量策略", {{"id", "a"}})}), true));
  // The second page comes as plain arrays of values in field order, with its document as id, item,
  // text. It has to be read like the object form.
  pages.push_back(json::array({"g1", 4, false, false, json::array({json::array({"b", json{{"id", "b"}}, "黄金 期货"})})}));
  auto found = refresh("动量");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, json::array({json{{"id", "a"}}}));
  ASSERT_EQ(asked.size(), 2u);
  // The position as the service is given it, generation before cursor.
  EXPECT_EQ(asked[0]["operation"], "search_changes");
  EXPECT_EQ(base::json::to_string(asked[0]["args"]), R"({"generation":"","cursor":0})");
  // Generation and cursor are those of the first page, g1 and 2.
  EXPECT_EQ(base::json::to_string(asked[1]["args"]), R"({"generation":"g1","cursor":2})");
  EXPECT_EQ(ids("黄金", "g1", 4), std::vector<std::string>{"b"});

  // A null item removes its document; a reset keeps only its own pages.
  pages.push_back(page("g1", 5, false, json::array({doc("b", "", nullptr)})));
  EXPECT_EQ(ids("黄金", "g1", 5), std::vector<std::string>{});
  // Cursor 1 is lower than the 5 reached before, which is accepted here because the page starts a
  // new generation with a reset.
  pages.push_back(page("g2", 1, false, json::array({doc("c", "债券 久期", {{"id", "c"}})}), true));
  EXPECT_EQ(ids("动量", "g2", 1), std::vector<std::string>{});
  EXPECT_EQ(ids("久期", "g2", 1), std::vector<std::string>{"c"});
}

TEST_F(ResearchSearchIndex, ARefusedPageLeavesTheIndexAsItWas) {
  pages.push_back(page("g1", 3, false, json::array({doc("a", "沪深300 动量策略", {{"id", "a"}})}), true));
  ASSERT_TRUE(refresh("动量"));
  // This removal of "a" is repeated in four of the five cases, so a refused page that was applied
  // after all would show up as a missing "a".
  json without_more = page("g1", 4, false, json::array({doc("a", "", nullptr)}));
  without_more.erase("has_more");
  json numeric_id = page("g1", 4, false, json::array({doc("a", "", nullptr)}));
  numeric_id["documents"][0]["id"] = 7;
  json object_documents = page("g1", 4, false, json::object());
  const struct {
    json reply;
    std::string starts;
  } cases[] = {
      {without_more, "研究搜索同步失败：missing field `has_more`"},
      {numeric_id, "研究搜索同步失败："},
      {object_documents, "研究搜索同步失败："},
      {page("g1", 2, false, json::array({doc("a", "", nullptr)})), "研究搜索同步游标无效，请重试"},
      {page("g1", 3, true, json::array({doc("a", "", nullptr)})), "研究搜索同步没有进展，请重试"},
  };
  for (const auto& c : cases) {
    pages.clear();
    pages.push_back(c.reply);
    auto refused = refresh("动量");
    ASSERT_FALSE(refused) << c.reply.dump();
    // A prefix is enough, since the parse errors add their own detail after it.
    EXPECT_TRUE(refused.error().starts_with(c.starts)) << refused.error();
    if (c.starts != "研究搜索同步没有进展，请重试") {
      // The filler page is accepted at g1 and 3, so this shows that the position stayed as well as
      // the document.
      EXPECT_EQ(ids("动量", "g1", 3), std::vector<std::string>{"a"});
    }
  }
}

TEST_F(ResearchSearchIndex, PagesPerCallAreBounded) {
  // Four pages that each promise another, so what ends the refresh is the bound of 3; the fourth
  // page stays in the queue.
  for (std::uint64_t cursor = 1; cursor <= 4; ++cursor) pages.push_back(page("g1", cursor, true, json::array(), cursor == 1));
  auto bounded = research_search::refresh_index(
      *runtime, "x", [this](ProfileRuntime&, std::string_view operation, const json& args) { return serve(operation, args); },
      3);
  EXPECT_EQ(bounded.error(), "研究搜索同步没有进展，请重试");
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(ResearchSearchIndex, TwoRefreshesOfAProfileRunOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto slow = [&](ProfileRuntime&, std::string_view, const json&) -> Reply {
    // fetch_add returns the count before the addition, so anything above zero means another
    // refresh is inside the service call. The sleep keeps that window open long enough to be hit.
    if (inside.fetch_add(1) > 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside.fetch_sub(1);
    return page("g1", 1, false, json::array(), true);
  };
  std::thread other([&] { EXPECT_TRUE(research_search::refresh_index(*runtime, "x", slow)); });
  EXPECT_TRUE(research_search::refresh_index(*runtime, "x", slow));
  // Joined before `overlapped` is read, and before the locals that `slow` refers to go out of
  // scope.
  other.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace kestrova::runtime
