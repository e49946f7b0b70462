/*
 * Checks which texts parse as a semantic version, how the parts are split, and how two versions
 * are ordered. The ordering test feeds parsed versions to compare, so it depends on the grammar
 * accepting every entry in its list.
 */
#include "kestrova/base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::base::semver {
namespace {

TEST(Semver, Grammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Each number must fit in 64 unsigned bits: 18446744073709551615 is the largest that does, and
  // the next one up is refused, not wrapped to 0.
  const std::vector<Case> cases = {
      {"0.0.0", true},
      {"1.2.3-beta.1+build.5", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+001.0000", true},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", true},
      {"", false},
      {"v1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},  // a numeric pre-release identifier with a leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"1.2.-3", false},
      {"1.2.+3", false},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
  const auto parsed = parse("1.2.3-beta.1+build.05");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->major, 1u);
  EXPECT_EQ(parsed->minor, 2u);
  EXPECT_EQ(parsed->patch, 3u);
  EXPECT_EQ(parsed->pre_release, (std::vector<std::string>{"beta", "1"}));
  // Build identifiers stay as text, so the leading zero of 05 is kept.
  EXPECT_EQ(parsed->build, (std::vector<std::string>{"build", "05"}));
  EXPECT_NE(parse("1.2").error().find("1.2"), std::string::npos);
}

// Each version ranks strictly below the next; every pair is checked both ways.
TEST(Semver, OrderIsTheStandardPrecedenceThenTheBuildMetadata) {
  // Numeric identifiers compare by value, so beta.2 is below beta.11, and they rank below those
  // with letters. In build metadata equal values fall back to the spelling: 0 comes before 00, and
  // 9.a before 09 because that tie is settled before the extra identifier counts. The run of
  // twenty nines is too large for 64 bits and must still rank above 10.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha",      "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",      "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",     "1.0.0",            "1.0.0+0",         "1.0.0+00",
      "1.0.0+1",          "1.0.0+9.a",      "1.0.0+09",        "1.0.0+10",        "1.0.0+99999999999999999999",
      "1.0.0+a",          "1.0.0+a.0",      "1.0.0+a.b",        "1.0.0+ab",        "1.0.0+b",
      "1.0.1-0",          "1.0.1",          "1.2.0",            "1.10.0",          "2.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<Version> versions;
  for (const std::string& text : ascending) {
    auto version = parse(text);
    // Stopping here keeps versions[i] matched with ascending[i], which the messages below rely on.
    ASSERT_TRUE(version) << text;
    versions.push_back(*version);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(compare(versions[i], versions[i]), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < versions.size(); ++j) {
      EXPECT_EQ(compare(versions[i], versions[j]), std::strong_ordering::less) << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare(versions[j], versions[i]), std::strong_ordering::greater) << ascending[j] << " > " << ascending[i];
    }
  }
}

}  // namespace
}  // namespace kestrova::base::semver
