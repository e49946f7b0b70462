/*
 * Checks making, recognising and normalising UUID text. New ids must already be in the canonical
 * form, lower case with hyphens, so that parsing one gives it back unchanged. The two strict
 * checks only answer yes or no, while parse_uuid takes more spellings and answers with the
 * canonical one or with nothing.
 */
#include "kestrova/base/ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova::base {
namespace {

constexpr const char* kCanonical = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

TEST(Uuid, NewIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group and holds the
    // version.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group. Its top two bits are 10 in the standard variant, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(parse_uuid(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, StrictFormsOnlyAcceptTheHyphenatedText) {
  struct Case {
    std::string text;
    bool canonical;   // is_uuid
    bool hyphenated;  // is_hyphenated_uuid
  };
  // A single capital is enough to fail is_uuid but not is_hyphenated_uuid. The row with 8b864-d11
  // still has 36 characters, so a length check alone would not refuse it.
  const std::vector<Case> cases = {
      {kCanonical, true, true},
      {"6F9619FF-8B86-4D11-B42D-00C04FC964FF", false, true},
      {"6f9619ff-8b86-4d11-B42d-00c04fc964ff", false, true},
      {"{6f9619ff-8b86-4d11-b42d-00c04fc964ff}", false, false},
      {"6f9619ff8b864d11b42d00c04fc964ff", false, false},
      {" 6f9619ff-8b86-4d11-b42d-00c04fc964ff", false, false},
      {"6f9619ff-8b86-4d11-b42d-00c04fc964f", false, false},
      {"6f9619ff-8b86-4d11-b42d-00c04fc964ff0", false, false},
      {"6f9619ff-8b864-d11-b42d-00c04fc964ff", false, false},
      {"6f9619fg-8b86-4d11-b42d-00c04fc964ff", false, false},
      {"6f9619ff-8b86-4d11-b42d+00c04fc964ff", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.canonical) << c.text;
    EXPECT_EQ(is_hyphenated_uuid(c.text), c.hyphenated) << c.text;
  }
}

TEST(Uuid, ParseReadsEveryStandardFormIntoTheCanonicalOne) {
  // Braces and the urn:uuid: prefix are taken only around the hyphenated text, and not together.
  // Surrounding spaces are not trimmed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {kCanonical, kCanonical},
      {"6F9619FF-8B86-4D11-B42D-00C04FC964FF", kCanonical},
      {"6f9619ff8b864d11b42d00c04fc964ff", kCanonical},
      {"{6f9619ff-8b86-4d11-b42d-00c04fc964ff}", kCanonical},
      {"urn:uuid:6F9619FF-8B86-4D11-B42D-00C04FC964FF", kCanonical},
      {"6f9619ff", std::nullopt},
      {"{6f9619ff8b864d11b42d00c04fc964ff}", std::nullopt},
      {"{6f9619ff-8b86-4d11-b42d-00c04fc964ff", std::nullopt},
      {"urn:uuid:{6f9619ff-8b86-4d11-b42d-00c04fc964ff}", std::nullopt},
      {"urn:uuid:6f9619ff8b864d11b42d00c04fc964ff", std::nullopt},
      {"6f9619ff-8b86-4d11-b42d-00c04fc964ff ", std::nullopt},
      {"6f9619ff8b86-4d11-b42d-00c04fc964ff-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_uuid(text), expected) << text;
}

}  // namespace
}  // namespace kestrova::base
