// Selections attached to a message: reading, the limits of the check with
// their texts at the boundaries, the written form, and the check of paths
// relative to the materials folder.

#include "records2_testing.hpp"

#include <kestrova/core/records/input_selection.hpp>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using base::json::to_string;

// Texts repeated: `count` copies of `piece`.
std::string selection_repeat(std::string_view piece, std::size_t count) {
  // The count is of pieces, not bytes: 300 copies of a three-byte character make 900 bytes. The
  // limit tests use this to tell a character limit from a byte limit.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A JSON array of different strings; a count of 3 gives ["0","1","2"], and 0 gives an empty array.
std::string quoted_list(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  return out + "]";
}

// A JSON object with a different key per entry; a count of 2 gives {"k0":1,"k1":1}. The keys must
// differ, since repeated ones would merge into one entry and the count would fall short of the
// limit under test.
std::string number_map(std::size_t count) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return out + "}";
}

// Each member holds raw JSON, quotes included, and not a value. A test can therefore put in a
// wrong type, or even further keys, by replacing one member, while the others keep a chart that
// passes.
struct Chart {
  std::string metric = R"("净值")";
  std::string run_ids = R"(["r1"])";
  std::string date = R"("2026-09-01")";
  std::string values = R"({"b":2,"a":1.5})";
  std::string zoom = "[0,100]";
  std::string hidden = "[]";

  std::string text() const {
    return R"({"metric":)" + metric + R"(,"runIds":)" + run_ids + R"(,"date":)" + date + R"(,"values":)" + values +
           R"(,"zoom":)" + zoom + R"(,"hidden":)" + hidden + "}";
  }
};

// The same idea for the outer object: the defaults form a text selection that passes the check,
// and a test replaces one member at a time.
struct Selection {
  std::string version = "1";
  std::string kind = R"("text")";
  std::string title = R"("摘录")";
  std::string source = R"("notes/a.md")";
  std::string locator = R"("L3-L9")";
  std::string quote = R"("原文")";
  std::string chart;  // the key left out when empty

  // Members are pasted in without escaping, in the order the writer uses, so the default text can
  // be compared directly with written output.
  std::string text() const {
    return R"({"schemaVersion":)" + version + R"(,"kind":)" + kind + R"(,"title":)" + title + R"(,"source":)" +
           source + R"(,"locator":)" + locator + R"(,"quote":)" + quote +
           (chart.empty() ? "" : R"(,"chart":)" + chart) + "}";
  }
};

// Sets the kind together with the chart, because the check refuses one without the other.
Selection chart_selection(const Chart& chart = {}) {
  Selection s;
  s.kind = R"("chart")";
  s.chart = chart.text();
  return s;
}

// "ok", the Message text, or "json: " and the reader's message.
std::string outcome(std::string_view text) {
  // Turns the three possible results into one string. The json prefix keeps a failure to read
  // apart from a limit that was broken, and its text ends with the position in the input.
  auto checked = InputSelection::validate(text);
  if (checked) return "ok";
  if (checked.error().kind() == StoreError::Kind::Json) return "json: " + checked.error().text();
  return checked.error().display();
}

std::string outcome(const Selection& s) { return outcome(s.text()); }

// The first is the answer to a fault in the outer fields, including a kind that does not fit the
// presence of a chart; the second is for faults inside the chart.
const std::string kInvalid(kSelectionInvalidMessage);
const std::string kChartInvalid(kSelectionChartInvalidMessage);

TEST(Records2InputSelection, SizeLimitComesBeforeReading) {
  // Padding white space after the object keeps the text valid JSON.
  const std::string base_text = Selection{}.text();
  // Padded to exactly the limit, then one byte beyond it. The subtraction relies on the default
  // text being shorter than the limit, as an unsigned result would otherwise wrap around.
  EXPECT_EQ(outcome(base_text + std::string(kMaxSelectionBytes - base_text.size(), ' ')), "ok");
  EXPECT_EQ(outcome(base_text + std::string(kMaxSelectionBytes + 1 - base_text.size(), ' ')),
            std::string(kSelectionTooLongMessage));
  // This text is not valid JSON, yet the answer is about its length, which shows that the size is
  // checked before parsing starts.
  EXPECT_EQ(outcome(std::string(kMaxSelectionBytes + 1, '{')), std::string(kSelectionTooLongMessage));
}

TEST(Records2InputSelection, ReadingFailuresAreJsonErrors) {
  const auto json_error = [](const Selection& s) { return outcome(s).starts_with("json: "); };
  Selection s;
  // These versions fail while being read. Versions 0 and 2 in the next test are read without
  // trouble and are refused only by the check that follows.
  for (const char* version : {"256", "-1", "1.0", "\"1\""}) {
    s.version = version;
    EXPECT_TRUE(json_error(s)) << version << ": " << outcome(s);
  }
  // Restores a good version; the last bad one would otherwise fail first and hide the unknown
  // kind.
  s = {};
  s.kind = R"("Text")";
  EXPECT_TRUE(outcome(s).starts_with("json: unknown variant `Text`, expected one of `text`, `chart`, `object` at "))
      << outcome(s);
  EXPECT_TRUE(outcome(Selection{}.text() + " x").starts_with("json: trailing characters at "));
  // Unlike the request records, a selection refuses keys it does not know, both here and inside
  // the chart.
  const std::string note =
      outcome(R"({"schemaVersion":1,"kind":"text","title":"t","source":"s","locator":"l","quote":"q","note":1})");
  EXPECT_TRUE(note.starts_with("json: unknown field `note`, expected one of `schemaVersion`, `kind`, `title`, "
                               "`source`, `locator`, `quote`, `chart` at "))
      << note;
  Chart chart;
  // The member is pasted in as it stands, so this closes the hidden list and adds one more key
  // after it.
  chart.hidden = R"([],"extra":{})";
  EXPECT_TRUE(outcome(chart_selection(chart)).starts_with("json: unknown field `extra`, expected one of `metric`"));
  for (const char* zoom : {"[1,2,3]", "[1]", "[]", "{}", "null"}) {
    // Takes the extra key out again, so that zoom is the only fault left in the chart.
    chart.hidden = "[]";
    chart.zoom = zoom;
    EXPECT_TRUE(json_error(chart_selection(chart))) << zoom;
  }
  chart.zoom = "[1,2,3]";
  EXPECT_NE(outcome(chart_selection(chart)).find("invalid length 3, expected a tuple of size 2"), std::string::npos);
}

// Each row replaces one member of a valid selection, picked by a pointer to member, and leaves the
// rest at their defaults. A refusal can then come only from that member.
TEST(Records2InputSelection, HeadLimits) {
  struct Case {
    std::string Selection::*field;
    std::string value;
    std::string expected;
  };
  const std::string full_width_space = "\xE3\x80\x80";  // U+3000
  // Limits are tested in pairs, the last accepted length and the first refused one. A title of 300
  // three-byte characters passes and 301 fail, so the count is in characters, not bytes.
  // Full-width spaces count as blank, and a null character is refused. A chart of null is the same
  // as no chart, so it suits a text selection.
  const Case cases[] = {
      {&Selection::version, "2", kInvalid},
      {&Selection::version, "0", kInvalid},
      {&Selection::title, "\"" + selection_repeat(full_width_space, 3) + "\"", kInvalid},
      {&Selection::title, "\"" + selection_repeat("中", 300) + "\"", "ok"},
      {&Selection::title, "\"" + selection_repeat("中", 301) + "\"", kInvalid},
      {&Selection::title, R"("a\u0000b")", kInvalid},
      {&Selection::source, "\"" + selection_repeat("s", 4096) + "\"", "ok"},
      {&Selection::source, "\"" + selection_repeat("s", 4097) + "\"", kInvalid},
      {&Selection::locator, "\"" + selection_repeat("l", 1000) + "\"", "ok"},
      {&Selection::locator, "\"" + selection_repeat("l", 1001) + "\"", kInvalid},
      {&Selection::quote, "\"" + selection_repeat("引", 16000) + "\"", "ok"},
      {&Selection::quote, "\"" + selection_repeat("q", 16001) + "\"", kInvalid},
      {&Selection::quote, R"(" ")", kInvalid},
      {&Selection::kind, R"("object")", "ok"},
      {&Selection::kind, R"("chart")", kInvalid},  // a chart selection without a chart
      {&Selection::chart, "null", "ok"},
      {&Selection::chart, Chart{}.text(), kInvalid},  // a text selection with a chart
  };
  for (const Case& c : cases) {
    Selection s;
    s.*(c.field) = c.value;
    EXPECT_EQ(outcome(s), c.expected) << s.text().substr(0, 120);
  }
}

TEST(Records2InputSelection, ChartLimits) {
  struct Case {
    std::string Chart::*field;
    std::string value;
    std::string expected;
  };
  // Zoom must run upwards within 0 and 100, and equal ends are allowed. The column numbers count
  // bytes from the start of the whole selection: with the default members, 180 bytes come before
  // the values object, and 1e400 ends 10 bytes later, at 190. Changing the length of a default
  // that is written earlier moves both columns.
  const Case cases[] = {
      {&Chart::metric, "\"" + selection_repeat("m", 100) + "\"", "ok"},
      {&Chart::metric, "\"" + selection_repeat("m", 101) + "\"", kChartInvalid},
      {&Chart::date, R"("")", kChartInvalid},
      {&Chart::run_ids, quoted_list(100), "ok"},
      {&Chart::run_ids, quoted_list(101), kChartInvalid},
      {&Chart::run_ids, R"(["  "])", kChartInvalid},
      {&Chart::run_ids, "[\"" + selection_repeat("r", 301) + "\"]", kChartInvalid},
      {&Chart::hidden, quoted_list(101), kChartInvalid},
      {&Chart::values, number_map(100), "ok"},
      {&Chart::values, number_map(101), kChartInvalid},
      {&Chart::values, R"({"  ":1})", kChartInvalid},
      {&Chart::values, R"({"a":1e400})", "json: number out of range at line 1 column 190"},
      {&Chart::zoom, "[0,100]", "ok"},
      {&Chart::zoom, "[50,50]", "ok"},
      {&Chart::zoom, "[0.5,99.5]", "ok"},
      {&Chart::zoom, "[60,40]", kChartInvalid},
      {&Chart::zoom, "[-1,10]", kChartInvalid},
      {&Chart::zoom, "[0,101]", kChartInvalid},
      {&Chart::zoom, "[1e400,0]", "json: number out of range at line 1 column 209"},
  };
  for (const Case& c : cases) {
    Chart chart;
    chart.*(c.field) = c.value;
    EXPECT_EQ(outcome(chart_selection(chart)), c.expected) << chart.text().substr(0, 120);
  }
}

TEST(Records2InputSelection, WrittenBackCompactWithSortedValues) {
  Chart chart;
  // The repeated b is not an error in this map: the later 3 replaces the 2. The entries come back
  // sorted by name, and whole numbers gain a decimal part, so 3 is written as 3.0.
  chart.values = R"({"b":2,"a":1.5,"b":3})";
  chart.zoom = "[0,100]";
  auto selection = InputSelection::validate(chart_selection(chart).text());
  ASSERT_TRUE(selection.has_value()) << selection.error().display();
  EXPECT_EQ(to_string(*selection),
            R"({"schemaVersion":1,"kind":"chart","title":"摘录","source":"notes/a.md","locator":"L3-L9","quote":"原文",)"
            R"("chart":{"metric":"净值","runIds":["r1"],"date":"2026-09-01","values":{"a":1.5,"b":3.0},)"
            R"("zoom":[0.0,100.0],"hidden":[]}})");
  // The written form must pass the same check again and give an equal selection, although its
  // numbers and key order differ from the first input.
  auto again = InputSelection::validate(to_string(*selection));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *selection);

  auto plain = InputSelection::validate(Selection{}.text());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(to_string(*plain), Selection{}.text());  // no "chart" key
}

TEST(Records2MaterialsPath, AcceptedAndRefusedPaths) {
  // Dots are judged per segment: a..b and .hidden pass, while a segment that is . or .., or that
  // ends in a dot or a space, does not. Spaces inside a name are fine, and the empty path is
  // accepted. The entry with a null character gives its length, as the text would otherwise end
  // after the a and be accepted.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"a/b.txt", true},
      {"资料/第 1 章.md", true},
      {".hidden/x", true},
      {"a..b/c", true},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"a/b.", false},
      {"a /b", false},
      {"a:b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {selection_repeat("a", 1000), true},
      {selection_repeat("a", 1001), false},
  };
  for (const auto& [path, accepted] : cases) {
    auto checked = validate_materials_path(path);
    EXPECT_EQ(checked.has_value(), accepted) << path;
    // Refusals share one message, so a caller cannot tell from it which rule was broken.
    if (!checked) {
      EXPECT_EQ(checked.error().display(), std::string(kMaterialsPathMessage));
    }
  }
}

TEST(Records2TextChecks, ListAndNumberChecks) {
  EXPECT_TRUE(validate_text_length("ab", 2));
  EXPECT_FALSE(validate_text_length("abc", 2));
  // Three characters are within the limit of 5, so it is the blank text that is refused.
  EXPECT_FALSE(validate_text_length(" \t\n", 5));
  // An empty list passes, but a single empty text fails the whole list.
  EXPECT_TRUE(validate_text_list({}));
  EXPECT_FALSE(validate_text_list({"ok", ""}));
  // No value means that the list passed; otherwise the result is the name of an entry at fault. In
  // the last list the blank name is reported, although the entry with a value that is not a number
  // is written before it.
  EXPECT_EQ(validate_number_list({{"a", 1}, {"b", 2}}), std::nullopt);
  EXPECT_EQ(validate_number_list({{"a", 1}, {"b", std::numeric_limits<double>::quiet_NaN()}, {" ", 1}}),
            std::optional<std::string_view>(" "));
}

}  // namespace
}  // namespace kestrova::core
