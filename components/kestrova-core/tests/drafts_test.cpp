/*
 * Checks three text rules that work without a store: reading the key of a new draft, validating
 * the text of a follow-up, and cutting a search excerpt. The tests are tables of inputs and
 * results, many built by repeating one Chinese character to sit right at or just past a limit.
 * Those limits count characters, not bytes, since such a character takes three bytes in UTF-8.
 */
#include <kestrova/core/conversation_search.hpp>
#include <kestrova/core/drafts.hpp>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kInvalidText = "内容为空、过长或包含无效字符";

std::string drafts_repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Drafts, ParsingNewDraftKeys) {
  const std::string uuid(kUuid);
  struct Case {
    std::string key;
    std::optional<NewDraftKey> parsed;  // none: refused with `error`
    std::string_view error = "";
  };
  // The first ":topic:" ends the workspace, so "new:ws:topic:a:topic:b" yields the topic
  // "a:topic:b". A draft suffix has to come last. Its UUID may be in upper case, though "New:" may
  // not; the key with a moved hyphen still has a 36-character id, so length alone is not enough.
  // The NUL case passes its length because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"new:ws", NewDraftKey{"ws", std::nullopt}},
      {"new:ws:topic:tp:draft:" + uuid, NewDraftKey{"ws", "tp"}},
      {"new:ws:draft:0F8FAD5B-D9CB-469F-A165-70867728950E", NewDraftKey{"ws", std::nullopt}},
      {"new:ws:topic:", NewDraftKey{"ws", ""}},
      {"new:ws:topic:a:topic:b", NewDraftKey{"ws", "a:topic:b"}},
      {"new:  ws  :topic:tp", NewDraftKey{"  ws  ", "tp"}},
      {"new:" + drafts_repeat("工", 100), NewDraftKey{drafts_repeat("工", 100), std::nullopt}},
      {"new", std::nullopt, kInvalidDraftKeyMessage},
      {"", std::nullopt, kInvalidDraftKeyMessage},
      {"old:ws", std::nullopt, kInvalidDraftKeyMessage},
      {"New:ws", std::nullopt, kInvalidDraftKeyMessage},
      {"new:ws:draft:" + uuid.substr(1), std::nullopt, kInvalidDraftKeyMessage},
      {"new:ws:draft:" + uuid + "0", std::nullopt, kInvalidDraftKeyMessage},
      {"new:ws:draft:0f8fad5bd9cb-469f-a165-70867728950e-", std::nullopt, kInvalidDraftKeyMessage},
      {"new:ws:draft:" + uuid + ":topic:tp", std::nullopt, kInvalidDraftKeyMessage},
      {"new:", std::nullopt, kInvalidText},
      {"new:   :topic:tp", std::nullopt, kInvalidText},
      {"new:" + drafts_repeat("工", 101), std::nullopt, kInvalidText},
      {std::string("new:w\0s", 7), std::nullopt, kInvalidText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = parse_draft_key(c.key);
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The error value is compared, so a wrong reason for a refusal fails as well.
      EXPECT_EQ(parsed.error(), StoreError::message(c.error));
    }
  }
}

TEST(Drafts, CheckingTheTextOfAFollowUp) {
  struct Case {
    std::string prompt;
    bool attachment;
    std::string_view error;  // "" when accepted
  };
  // An attachment makes blank text acceptable and changes the message for text that is too long.
  // Without one, 16000 characters between spaces still fail: the trimmed text is within the limit,
  // but the raw text has 16004.
  const std::vector<Case> cases = {
      {drafts_repeat("字", 16000), false, ""},
      {drafts_repeat("字", 16000), true, ""},
      {drafts_repeat("字", 16001), true, kInvalidMessageTextMessage},
      {drafts_repeat("字", 16001), false, kInvalidText},
      {"  " + drafts_repeat("字", 16000) + "  ", false, kInvalidMessageTextMessage},
      {"   ", false, kInvalidText},
      {"   ", true, ""},
      {"", true, ""},
      {std::string("a\0b", 3), true, kInvalidMessageTextMessage},
      {std::string("a\0b", 3), false, kInvalidText},
  };
  for (const auto& c : cases) {
    // The trace gives the size in bytes, 48000 for 16000 of these characters, instead of printing
    // the prompt.
    SCOPED_TRACE(std::to_string(c.prompt.size()) + (c.attachment ? " bytes, attachment" : " bytes"));
    ComposerRequest request;
    request.prompt = c.prompt;
    if (c.attachment) request.attachments.push_back(std::string(kUuid));
    auto checked = validate_message_text(request);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), StoreError::message(c.error));
    }
  }
}

TEST(Drafts, SearchSnippetsAroundTheFirstMatch) {
  const std::string e = "…";
  struct Case {
    std::string name, text, term, snippet;
  };
  // The excerpt holds up to 160 characters and starts at most 35 before the match; ellipses come
  // on top. For a match at 100 in 300 characters it starts at 65: 35 before, 2 matched and 123
  // after make 160, with text cut on both sides. At 35 nothing is cut in front, at 36 one
  // character is.
  const std::vector<Case> cases = {
      {"match at character 10", drafts_repeat("字", 10) + "目标" + drafts_repeat("字", 88), "目标",
       drafts_repeat("字", 10) + "目标" + drafts_repeat("字", 88)},
      {"match at character 100", drafts_repeat("字", 100) + "目标" + drafts_repeat("字", 198), "目标",
       e + drafts_repeat("字", 35) + "目标" + drafts_repeat("字", 123) + e},
      {"match at character 35", drafts_repeat("字", 35) + "目标" + drafts_repeat("字", 10), "目标",
       drafts_repeat("字", 35) + "目标" + drafts_repeat("字", 10)},
      {"match at character 36", drafts_repeat("字", 36) + "目标", "目标", e + drafts_repeat("字", 35) + "目标"},
      {"exactly 160 characters", "目标" + drafts_repeat("字", 158), "目标", "目标" + drafts_repeat("字", 158)},
      {"161 characters", "目标" + drafts_repeat("字", 159), "目标", "目标" + drafts_repeat("字", 158) + e},
      {"no match", drafts_repeat("字", 200), "目标", drafts_repeat("字", 160) + e},
      {"empty text", "", "目标", ""},
      {"empty term", "abc", "", "abc"},
      {"upper case in the text", "Report on ETF Shares", "etf", "Report on ETF Shares"},
      {"white space folded", "  第一行\n\n  第二行\t\u3000第三行  ", "第二", "第一行 第二行 第三行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversation_search::snippet(c.text, c.term), c.snippet);
  }
}

}  // namespace
}  // namespace kestrova::core
