/*
 * Checks how JSON from the engine becomes typed protocol records and how a skill catalog is
 * written back as text. A table of small texts fixes what `read_record` accepts and refuses for
 * each record type. A second test then looks at the values that were read and at the exact text
 * `write_skill_catalog` produces, including its failure on a path that cannot be written.
 */
#include "kestrova/codex/protocol_records.hpp"

#include <gtest/gtest.h>

namespace kestrova::codex {
namespace {

using nlohmann::json;

// The texts in these tests are valid JSON, so a refusal comes from reading the record and not from
// the parser.
json parse(const char* text) { return base::json::read<json>(text).value(); }

// Each instantiation is a plain function of the same signature, which lets one table hold cases
// for different record types.
template <class Record>
bool reads(const char* text) {
  return read_record<Record>(parse(text)).has_value();
}

TEST(ProtocolRecords, ReadingRules) {
  struct Case {
    const char* name;
    bool (*read)(const char*);
    const char* text;
    bool accepted;
  };
  // Unknown keys are ignored, but a required field that is absent or null refuses the record.
  // EngineInfo can also be read from an array by position: two elements pass, five do not. Token
  // counts may be null but not negative or fractional. Two spellings of one field count as a
  // clash, and one bad skill refuses its whole catalog.
  const std::vector<Case> cases = {
      {"turn with an extra array", reads<EngineTurn>, R"({"id":"t","status":"inProgress","items":[1,{"a":2}]})", true},
      {"turn without id", reads<EngineTurn>, R"({"status":"completed"})", false},
      {"turn with a null id", reads<EngineTurn>, R"({"id":null,"status":"completed"})", false},
      {"turn as a string", reads<EngineTurn>, R"("t")", false},
      {"empty info", reads<EngineInfo>, R"({})", true},
      {"info as a short array", reads<EngineInfo>, R"(["ua",null])", true},
      {"info as an array of five", reads<EngineInfo>, R"(["a","b","c","d","e"])", false},
      {"info with a number", reads<EngineInfo>, R"(["a",1])", false},
      {"info as a string", reads<EngineInfo>, R"("codex")", false},
      {"sample with null tokens", reads<EngineSample>, R"({"sourceTurnId":"s","responseId":"r","inputTokens":null})", true},
      {"sample with negative tokens", reads<EngineSample>, R"({"sourceTurnId":"s","responseId":"r","inputTokens":-1})", false},
      {"sample with fractional tokens", reads<EngineSample>, R"({"sourceTurnId":"s","responseId":"r","outputTokens":1.5})", false},
      {"sample without responseId", reads<EngineSample>, R"({"sourceTurnId":"s"})", false},
      {"interface with both spellings", reads<SkillInterface>, R"({"displayName":"a","display_name":"b"})", false},
      {"skill with a string enabled", reads<SkillMetadata>,
       R"({"name":"n","description":"d","path":"/p","scope":"user","enabled":"yes"})", false},
      {"skill with an unknown scope", reads<SkillMetadata>,
       R"({"name":"n","description":"d","path":"/p","scope":"galaxy","enabled":true,"interface":null})", true},
      {"catalog without errors", reads<SkillCatalog>, R"({"cwd":"/w","skills":[]})", false},
      {"catalog with a nameless skill", reads<SkillCatalog>,
       R"({"cwd":"/w","skills":[{"description":"d","path":"/p","scope":"s","enabled":true}],"errors":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.accepted) << c.name;
}

TEST(ProtocolRecords, FieldsReadAndWriteBack) {
  auto info = read_record<EngineInfo>(parse(R"({"userAgent":"ua","platformOs":"linux","other":{"x":[]}})")).value();
  EXPECT_EQ(info.user_agent, "ua");
  EXPECT_EQ(info.platform_os, "linux");
  EXPECT_FALSE(info.codex_home);

  // This is the largest unsigned 64-bit value, 2^64 - 1. It would not fit a signed integer and
  // would be rounded in a double, so it shows that the count stays unsigned throughout.
  auto sample = read_record<EngineSample>(parse(R"({"sourceTurnId":"s","responseId":"r","outputTokens":18446744073709551615})"));
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->text);
  EXPECT_EQ(sample->output_tokens, 18446744073709551615ull);

  // The input has its keys in another order and uses snake_case in the interface. The text written
  // below has a fixed order and camelCase, and the absent short description appears as null.
  auto catalog = read_record<SkillCatalog>(parse(
      R"({"errors":[{"message":"bad","path":"/s/b"}],"cwd":"/w","skills":[{"name":"n","description":"d","path":"/s/a",
          "scope":"repo","enabled":false,"interface":{"display_name":"N","icon_small":"/i.png"}}]})"));
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->skills.size(), 1u);
  const auto& face = catalog->skills[0].interface.value();
  EXPECT_EQ(face.display_name, "N");
  EXPECT_FALSE(face.short_description);
  EXPECT_EQ(face.icon_small, "/i.png");
  EXPECT_EQ(write_skill_catalog(*catalog).value(),
            R"({"cwd":"/w","skills":[{"name":"n","description":"d","path":"/s/a","scope":"repo","enabled":false,)"
            R"("interface":{"displayName":"N","shortDescription":null,"iconSmall":"/i.png"}}],)"
            R"("errors":[{"path":"/s/b","message":"bad"}]})");

  // `face` refers into this optional and must not be used from here on.
  catalog->skills[0].interface.reset();
  // The byte 0xff never occurs in UTF-8, so the path has no JSON form and the writer returns an
  // error instead of text.
  catalog->errors[0].path = "/s/\xff";
  EXPECT_EQ(write_skill_catalog(*catalog).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrova::codex
