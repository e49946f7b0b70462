/*
 * Checks the JSON writer by comparing its output with exact expected text and by reading that
 * output back through json::read. Described records, free JSON values and randomly built trees all
 * go through the same functions, and json::equal decides whether a tree survived the trip. That
 * comparison is stricter than numeric equality, since an integer and a float of the same value
 * count as different, so its own rules are pinned by a separate table at the end.
 */
#include "kestrova/base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace sample {

struct Session {
  std::string thread;
  std::set<std::string> runs;
  std::optional<std::string> active_run;
  std::uint64_t last_activity_ms = 0;
};

struct Job {
  Session session;
  // An engaged but empty map is written as {}, while an empty optional such as active_run is
  // written as null, so the two states stay apart in the text.
  std::optional<std::map<std::string, std::string>> source;
  std::vector<std::string> notes;
  nlohmann::json next;
};

}  // namespace sample

namespace kestrova::base::json {

template <>
struct Describe<sample::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr bool strict = true;
  // The order here is the order of the keys in the output; IndentedForm compares whole texts and
  // fails if two entries are swapped.
  static constexpr auto fields = std::tuple{
      field("thread", &sample::Session::thread),
      field("runs", &sample::Session::runs),
      field("active_run", &sample::Session::active_run),
      field("last_activity_ms", &sample::Session::last_activity_ms),
  };
};

template <>
struct Describe<sample::Job> {
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      field("session", &sample::Job::session),
      field("source", &sample::Job::source),
      field("notes", &sample::Job::notes),
      field("next", &sample::Job::next),
  };
};

namespace {

std::string quote_json(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(quote_json("研究记录 é ü 😀 \x7f /"), "\"研究记录 é ü 😀 \x7f /\"");
  EXPECT_EQ(quote_json("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")");
  // The length 4 is passed because the literal starts with a NUL, where construction from a plain
  // pointer would stop and give an empty string.
  EXPECT_EQ(quote_json(std::string("\x00\x01\x0b\x1f", 4)), R"("\u0000\u0001\u000b\u001f")");
  // One U+FFFD stands for each ill-formed byte: \xff gives one and the cut-off pair \xe4\xb8 gives
  // two. The literal is split before b because b is a hex digit and would be taken into the \xff
  // escape.
  EXPECT_EQ(quote_json("a\xff" "b\xe4\xb8"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // What is written reads back to the same text.
  const std::string all_controls = [] {
    std::string text;
    for (int c = 0; c < 0x20; ++c) text.push_back(static_cast<char>(c));
    return text + "中\"\\";
  }();
  EXPECT_EQ(json::read<std::string>(quote_json(all_controls)), all_controls);
}

TEST(JsonWriter, FloatsInShortestFormStayFloats) {
  // The neighbours mark where the notation changes: 1e-5 is still written out and 1e-6 is not,
  // 1e15 gets a trailing .0 and 1e16 turns to an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_number(out, value);
    EXPECT_EQ(out, text);
    // NaN and the infinities are written as null, so there is no float to read back.
    if (!std::isfinite(value)) continue;
    const auto back = json::read<nlohmann::json>(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_TRUE(back->is_number_float()) << out;
    const double read = back->get<double>();
    // Comparing the bytes tells -0.0 from 0.0, which == would treat as equal.
    EXPECT_EQ(std::memcmp(&read, &value, sizeof value), 0) << out;
  }
}

TEST(JsonWriter, FreeObjectsInByteOrder) {
  nlohmann::json value = nlohmann::json::object();
  value["é"] = 4;
  value["b"] = 3;
  value["a"] = nlohmann::json::object({{"z", 1}, {"Z", 2}});
  value["B"] = 1;
  // Keys compare as UTF-8 bytes: B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3, so upper
  // case comes before lower case and é comes last.
  EXPECT_EQ(json::to_string(value), R"({"B":1,"a":{"Z":2,"z":1},"b":3,"é":4})");
}

TEST(JsonWriter, IndentedForm) {
  const sample::Session session{"t-1", {"r-2", "r-1"}, std::nullopt, 42};
  EXPECT_EQ(json::to_indented_string(session),
            "{\n"
            "  \"thread\": \"t-1\",\n"
            "  \"runs\": [\n"
            "    \"r-1\",\n"
            "    \"r-2\"\n"
            "  ],\n"
            "  \"active_run\": null,\n"
            "  \"last_activity_ms\": 42\n"
            "}");
  // In the braces for next, pairs that start with a string make an object, while {1, 2.0} starts
  // with a number and becomes an array.
  const sample::Job job{{"t", {}, "r", 0}, std::map<std::string, std::string>{}, {}, nlohmann::json{{"b", {1, 2.0}}, {"a", "中"}}};
  EXPECT_EQ(json::to_indented_string(job),
            "{\n"
            "  \"session\": {\n"
            "    \"thread\": \"t\",\n"
            "    \"runs\": [],\n"
            "    \"active_run\": \"r\",\n"
            "    \"last_activity_ms\": 0\n"
            "  },\n"
            "  \"source\": {},\n"
            "  \"notes\": [],\n"
            "  \"next\": {\n"
            "    \"a\": \"中\",\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.0\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::to_indented_string(std::vector<sample::Session>{session}).substr(0, 20), "[\n  {\n    \"thread\": ");
  EXPECT_EQ(json::to_indented_string(std::vector<sample::Session>{}), "[]");
  // The indented text reads back to the same record.
  EXPECT_EQ(json::to_string(*json::read<sample::Job>(json::to_indented_string(job))), json::to_string(job));
}

// Random value trees from a fixed seed: every number kind, awkward strings,
// nesting.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  nlohmann::json value(int depth) {
    // The two container cases, 7 and default, can be drawn only while depth is above 0. At depth 0
    // the pick stays within 0 to 6, all scalars, which ends the recursion.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return -static_cast<std::int64_t>(random_() % 1000000) - 1;
      // A 32-bit draw shifted by 0 to 32 places still fits in 64 bits, so small and very large
      // unsigned values both occur and no bits are lost.
      case 3: return static_cast<std::uint64_t>(random_()) << pick(33);
      case 4: return static_cast<double>(static_cast<int>(random_() % 2001) - 1000);  // 1.0, -3.0, ...
      case 5: return floating();
      case 6: return text();
      case 7: {
        nlohmann::json array = nlohmann::json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        // text() may repeat a key or return an empty one. A repeated key overwrites the earlier
        // value, so the object can end up with fewer members than were drawn.
        for (int i = pick(5); i > 0; --i) object[text()] = value(depth - 1);
        return object;
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive, as it is the divisor.
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  double floating() {
    double value = 0;
    // Random bit patterns reach every exponent, subnormals included. Non-finite ones are drawn
    // again because they would be written as null and could not come back equal.
    do {
      const std::uint64_t bits = (static_cast<std::uint64_t>(random_()) << 32) | random_();
      std::memcpy(&value, &bits, sizeof value);
    } while (!std::isfinite(value));
    return value;
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é",
                                                    "中", "😀", "/", " ", "\t", "0"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return out;
  }

  // Every draw advances this one engine, so adding or removing a draw anywhere changes all the
  // trees that follow.
  std::mt19937 random_;
};

TEST(JsonWriter, GeneratedTreesRoundTripWithTheirKinds) {
  Generator generator(20240611);
  for (int i = 0; i < 500; ++i) {
    const nlohmann::json value = generator.value(5);
    const std::string text = json::to_string(value);
    const auto back = json::read<nlohmann::json>(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().text();
    EXPECT_TRUE(json::equal(value, *back)) << text;
    // Writing the value that was read must give the identical text, which also catches a changed
    // number form that still compares equal.
    EXPECT_EQ(json::to_string(*back), text);
    const auto indented = json::read<nlohmann::json>(json::to_indented_string(value));
    ASSERT_TRUE(indented.has_value());
    EXPECT_TRUE(json::equal(value, *indented)) << text;
  }
  // 1e0 has no decimal point but is still read as a float, so it is written as 1.0, while 1 and -1
  // stay integers.
  const auto floats = json::read<nlohmann::json>(R"([1.0,1,-1,1e0])");
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(json::to_string(*floats), "[1.0,1,-1,1.0]");
}

TEST(JsonValue, EqualityKnowsKinds) {
  // The result is dereferenced unchecked, so the table may hold only well-formed JSON.
  const auto parse = [](std::string_view text) { return *json::read<nlohmann::json>(text); };
  struct Case {
    nlohmann::json a;
    nlohmann::json b;
    bool equal;
  };
  // Signed and unsigned integers count as one kind and compare by value. The pair of -1 and the
  // largest uint64 guards against a cast, which would turn -1 into that very number.
  const std::vector<Case> cases = {
      {parse(R"({"a":1})"), parse(R"({"a":1.0})"), false},
      {parse(R"({"a":1})"), parse(R"({"a":1})"), true},
      {nlohmann::json(std::int64_t{1}), nlohmann::json(std::uint64_t{1}), true},
      {nlohmann::json(std::int64_t{-1}), nlohmann::json(std::numeric_limits<std::uint64_t>::max()), false},
      {parse("1.5"), parse("15e-1"), true},
      {parse("[1,[2]]"), parse("[1,[2.0]]"), false},
      {parse("[1,2]"), parse("[1,2,3]"), false},
      {parse(R"({"a":null})"), parse(R"({"b":null})"), false},
      {parse(R"({"a":null,"b":[]})"), parse(R"({"b":[],"a":null})"), true},
      {parse("null"), parse("false"), false},
      {parse(R"("1")"), parse("1"), false},
      {parse(R"({"a":1})"), parse(R"({"a":1,"b":2})"), false},
      {parse("[1,2]"), parse("[2,1]"), false},
      {parse(R"("a")"), parse(R"("A")"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // The swapped call matters for cases such as {"a":1} against {"a":1,"b":2}, where a check that
    // walks only the left side's members would find no difference.
    EXPECT_EQ(json::equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace kestrova::base::json
