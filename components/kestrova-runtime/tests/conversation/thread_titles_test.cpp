// Reading a title reply streamed in chunks, and cleaning the title.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/runtime/conversation/role_text.hpp"
#include "kestrova/runtime/conversation/thread_titles.hpp"

namespace kestrova::runtime {
namespace {

using json = nlohmann::json;

// A body handed over in chunks of a fixed size, or failing after them.
class ChunkedBody : public thread_titles::ReplyBody {
 public:
  // chunk must be at least 1: a size of 0 would yield empty pieces without moving on, and the body
  // would never end.
  ChunkedBody(std::string text, std::size_t chunk, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  // Gives one of three answers: a piece, an empty optional once the text is used up, or an error
  // in place of that end. An empty text goes straight to the end.
  boost::asio::awaitable<TextResult<std::optional<std::string>>> next_chunk() override {
    if (at_ >= text_.size()) {
      if (fail_at_end_) co_return std::unexpected(std::string("connection reset"));
      co_return std::optional<std::string>();
    }
    // substr stops at the end of the text, so the last piece may be shorter than chunk_. Pieces
    // are cut by bytes and can split a UTF-8 character.
    std::string piece = text_.substr(at_, chunk_);
    at_ += piece.size();
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::string text_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t at_ = 0;
};

class TitleReply : public ::testing::Test {
 protected:
  // Runs the coroutine to its result on the fixture's loop, so the local reply outlives the read.
  TextResult<std::optional<std::string>> read(std::string body, std::size_t chunk = 4096, bool fail = false) {
    ChunkedBody reply(std::move(body), chunk, fail);
    return loop.run(thread_titles::reply_text(reply, secrets));
  }
  // A Chat Completions body of exactly `size` bytes whose title is "研究计划".
  static std::string padded_body(std::size_t size) {
    // "pad" sorts last in the dump, so the text ends in "\"}" and inserting two bytes before the
    // end lengthens the pad string while the JSON stays valid. size must not be below the unpadded
    // length, or the subtraction wraps.
    std::string body = json{{"choices", {{{"message", {{"content", "研究计划"}}}}}}, {"pad", ""}}.dump();
    body.insert(body.size() - 2, size - body.size(), 'x');
    return body;
  }

  runtime_testing::Loop loop;
  // The two values that the refused titles further down repeat: the key itself and the value of an
  // extra header.
  Credentials secrets{"sk-title-key-00042", {{"x-api-token", "tok-0123456789abcdef"}}};
};

TEST_F(TitleReply, TheBodyLimitIsExactAndReadFailuresAndNonJsonAreErrors) {
  // 131072 bytes arrive as 131 pieces of 1000 and one of 72, so the limit has to count across
  // pieces.
  auto exact = read(padded_body(131072), 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, "研究计划");
  EXPECT_EQ(read(padded_body(131073), 1000).error(), "摘要响应过长");
  // The same excess in a single piece: the new piece must be counted too, not just what was
  // collected before it.
  EXPECT_EQ(read(padded_body(131073), 131073).error(), "摘要响应过长");
  // Both bytes of a complete JSON text arrive before the failure, and the read is still an error.
  EXPECT_EQ(read("{}", 1, true).error(), "摘要读取失败");
  EXPECT_EQ(read("not json").error(), "摘要格式无效");
  EXPECT_EQ(read("").error(), "摘要格式无效");
}

TEST_F(TitleReply, ChatContentWinsAndResponsesTextsAreJoined) {
  struct Case {
    json body;
    // nullopt means the reply was read but holds no usable title, which is not an error as a body
    // that isn't JSON is.
    std::optional<std::string> title;
  } cases[] = {
      {{{"choices", {{{"message", {{"content", "均线策略"}}}}}},
        {"output", {{{"type", "message"}, {"content", {{{"text", "别的"}}}}}}}},
       "均线策略"},
      {{{"output",
         {{{"type", "reasoning"}, {"content", {{{"text", "想法"}}}}},
          {{"type", "message"}, {"content", {{{"text", "动量"}}, {{"text", "因子"}}}}},
          {{"type", "message"}, {"content", {{{"text", "回测"}}, {{"type", "x"}}, {{"text", "报告"}}}}}}}},
       "动量因子回测报告"},
      // A choice whose content is not text falls back to the output items.
      {{{"choices", {{{"message", {{"content", nullptr}}}}}},
        {"output", {{{"type", "message"}, {"content", {{{"text", "备选"}}}}}}}},
       "备选"},
      {{{"choices", json::array()}}, std::nullopt},
      {json::array(), std::nullopt},
      // A title that echoed the key or a header value is refused, not shortened.
      {{{"choices", {{{"message", {{"content", "密钥 sk-title-key-00042 的研究"}}}}}}}, std::nullopt},
      {{{"choices", {{{"message", {{"content", "tok-0123456789abcdef"}}}}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Pieces of 7 bytes split the three-byte characters and the 18-byte key, so joining and the
    // search for secrets must work on the whole text.
    auto title = read(c.body.dump(), 7);
    ASSERT_TRUE(title) << c.body.dump() << ": " << title.error();
    EXPECT_EQ(*title, c.title) << c.body.dump();
  }
  EXPECT_EQ(thread_titles::login_required_text(), "摘要服务尚未登录");
}

TEST(CleanTitle, QuotesAndWhiteSpaceAreTrimmedAndUnsafeTitlesRefused) {
  // 40 of these characters take 120 bytes, so the pair shows that the limit of 40 counts
  // characters, and that a longer title is refused, not cut.
  std::string cjk40, cjk41;
  for (int i = 0; i < 40; ++i) cjk40 += "研";
  cjk41 = cjk40 + "究";
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  } cases[] = {
      {"\u201C研究计划\u201D", "研究计划"},
      {"  \"\"研究计划\"  \n", "研究计划"},
      {"\" 研究 \"", " 研究 "},
      {cjk40, cjk40},
      {cjk41, std::nullopt},
      {"", std::nullopt},
      {"\"\u201C\u201D\"", std::nullopt},
      {"# 标题", std::nullopt},
      {"[REDACTED] 研究", std::nullopt},
      {"用 `code`", std::nullopt},
      {"研究]", std::nullopt},
      {"研\t究", std::nullopt},
      {"研\u0085究", std::nullopt},
      {"研\x7f究", std::nullopt},
  };
  // White space goes first and quotes after it, which is why the spaces inside the quotes of "\"
  // 研究 \"" remain. An answer with nothing left gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(thread_titles::clean_title(c.answer), c.title) << c.answer;
}

TEST(RoleText, TheBaseInstructionsAreTheFixedNineteenParagraphs) {
  const std::string_view text = execute::role_text();
  EXPECT_EQ(text.size(), 4677u);
  EXPECT_TRUE(text.starts_with("# 角色\n\n你是 Kestrova 的研究助手，"));
  EXPECT_TRUE(text.ends_with("刷新 @ 候选列表后即可选用。\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // Separators stand between paragraphs, so 18 of them make 19. The check above that the text
  // doesn't end in a blank line keeps an empty last paragraph out of the count.
  std::size_t paragraphs = 1;
  for (std::size_t at = 0; (at = text.find("\n\n", at)) != std::string_view::npos; at += 2) ++paragraphs;
  EXPECT_EQ(paragraphs, 19u);
}

}  // namespace
}  // namespace kestrova::runtime
