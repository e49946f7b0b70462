/*
 * Tests how C++ records and enumerations are read from JSON and written back, driven by the
 * descriptions declared here. Describe names a record's fields and their options, EnumDescribe
 * gives the spellings of an enumeration, and Codec lets a type supply its own read and write. Most
 * tests are tables that pass a text through outcome, which reads it and writes the result again,
 * so a row holds either the normalised text or the exact error. The specialisations stand before
 * the tests because they must be declared before the templates that use them are instantiated.
 */
#include "kestrova/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sample {

enum class Color { red, green, blue };
enum class Mode { queue, steer };

struct Inner {
  std::string id;
  std::int32_t level = 0;
};

// The member initialisers matter: a with_default field keeps its initialiser when the key is
// missing, so tags becomes ["default"] and mode becomes steer.
struct Sample {
  std::string id;
  std::optional<std::string> title;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  // The default is not empty, so that a missing key can be told from an empty list: only the
  // missing key gives "default".
  std::vector<std::string> tags{"default"};
  Color color = Color::red;
  Mode mode = Mode::steer;
  std::optional<Inner> inner;
  nlohmann::json extra;
};

struct Strict {
  std::string id;
  std::optional<std::string> note;
};

// Each member has a different scalar type, so that the range and type errors can be checked for
// the name they give, such as u8 or i32.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
  bool flag = false;
};

struct Containers {
  std::map<std::string, std::string> files;
  std::set<std::string> runs;
  // The optional elements allow null inside the list, so [1,null,-2] keeps three places.
  std::vector<std::optional<std::int64_t>> slots;
  bool fresh = false;
  Mode mode = Mode::queue;
};

}  // namespace sample

namespace kestrova::base::json {

template <>
struct EnumDescribe<sample::Color> {
  static constexpr std::string_view name = "Color";
  // A refused name is answered with the spellings in this order. Three are listed after "one of",
  // while the two of Mode are joined by "or".
  static constexpr std::array spellings{spelling(sample::Color::red, "red"), spelling(sample::Color::green, "green"),
                                        spelling(sample::Color::blue, "blue")};
};

template <>
struct EnumDescribe<sample::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array spellings{spelling(sample::Mode::queue, "queue"), spelling(sample::Mode::steer, "steer")};
};

template <>
struct Describe<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("id", &sample::Inner::id), field("level", &sample::Inner::level)};
};

template <>
struct Describe<sample::Sample> {
  static constexpr std::string_view name = "Sample";
  // Lets the record also be read from an array, whose elements are matched to the fields by place.
  // Strict does not set this, and there an array is refused at its opening bracket.
  static constexpr bool positional = true;
  // This order sets the order of the written members, the places in the positional form and which
  // missing field is reported first. An optional member may be missing without any option and is
  // written as null when empty, except inner, which is then left out. with_default allows a
  // missing key but not a null: "tags":null is an error, and extra takes null only because a free
  // value can be null.
  static constexpr auto fields = std::tuple{
      field("id", &sample::Sample::id),
      field("title", &sample::Sample::title),
      field("count", &sample::Sample::count),
      field("size", &sample::Sample::size),
      field("tags", &sample::Sample::tags, with_default),
      field("color", &sample::Sample::color),
      field("mode", &sample::Sample::mode, with_default),
      field("inner", &sample::Sample::inner, omit_when_absent),
      field("extra", &sample::Sample::extra, with_default),
  };
};

template <>
struct Describe<sample::Strict> {
  static constexpr std::string_view name = "Strict";
  // An unknown key is an error that lists the known fields. Without this setting it is skipped,
  // although its value must still be well-formed JSON.
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("id", &sample::Strict::id), field("note", &sample::Strict::note)};
};

template <>
struct Describe<sample::Widths> {
  static constexpr std::string_view name = "Widths";
  static constexpr bool strict = true;
  // With a default on each field, a row can give just the member it tests, and no missing-field
  // error hides the range error.
  static constexpr auto fields = std::tuple{
      field("u8", &sample::Widths::u8, with_default),   field("u32", &sample::Widths::u32, with_default),
      field("i32", &sample::Widths::i32, with_default), field("f64", &sample::Widths::f64, with_default),
      field("flag", &sample::Widths::flag, with_default),
  };
};

template <>
struct Describe<sample::Containers> {
  static constexpr std::string_view name = "Containers";
  static constexpr bool positional = true;
  // null_as_default accepts null as well as a missing key and gives the member's initialiser for
  // both. No field here is required, so even an empty array is a valid positional form.
  static constexpr auto fields = std::tuple{
      field("files", &sample::Containers::files, with_default),
      field("runs", &sample::Containers::runs, with_default),
      field("slots", &sample::Containers::slots, with_default),
      field("fresh", &sample::Containers::fresh, null_as_default),
      field("mode", &sample::Containers::mode, null_as_default),
  };
};

namespace {

using sample::Color;
using sample::Containers;
using sample::Mode;
using sample::Sample;
using sample::Strict;
using sample::Widths;

// What reading `text` as T gives: the record written back compactly, or the
// reader's error text.
template <class T>
std::string outcome(std::string_view text) {
  // Writing the value back lets one expected string check both what was read and how it is
  // written, including defaults that the text did not mention.
  const auto value = json::read<T>(text);
  return value ? json::to_string(*value) : value.error().text();
}

// A depth of 3 gives [[[]]], so the deepest opening bracket stands in column 3.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// inner does not appear because its field is omitted when it holds nothing.
constexpr const char* kWritten =
    R"({"id":"a","title":"t","count":1,"size":2,"tags":["x"],"color":"green","mode":"queue","extra":null})";

TEST(JsonRecord, ReaderRules) {
  // rule labels the row when it fails. read hides the target type behind one signature, so that
  // rows for records, lists and free values share a table.
  struct Case {
    const char* rule;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected;
  };
  const auto as_sample = outcome<Sample>;
  const auto as_strict = outcome<Strict>;
  const auto as_value = outcome<nlohmann::json>;
  const auto as_list = outcome<std::vector<Sample>>;
  // The closing brace is left off so that rows can append members. The text is 42 bytes long, so
  // an addition starts at column 43: with ,"tags":null the null ends at column 54, where the error
  // is reported.
  const std::string minimal = R"({"id":"a","count":1,"size":2,"color":"red")";
  // What the closed minimal object is written as: title is null, tags and mode come from their
  // initialisers, and inner is left out.
  const std::string minimal_written =
      R"({"id":"a","title":null,"count":1,"size":2,"tags":["default"],"color":"red","mode":"steer","extra":null})";
  // A repeated id fails at column 14, where the second key ends, before its value is read, so an
  // equal value does not excuse it. A missing field is known only at the closing brace, column 34
  // in the row without id. The record counts as one level, so 127 arrays inside it make 128 and
  // fail at the last opening bracket, 52 + 126 = 178. A positional form may stop after color, the
  // sixth and last required place, but four elements are too few.
  const std::vector<Case> cases = {
      {"declaration order", as_sample,
       R"({"id":"a","title":"t","count":1,"size":2,"tags":["x"],"color":"green","mode":"queue","extra":null})",
       kWritten},
      {"reverse order", as_sample,
       R"({"extra":null,"mode":"queue","color":"green","tags":["x"],"size":2,"count":1,"title":"t","id":"a"})",
       kWritten},
      {"key repeated with an equal value", as_sample, R"({"id":"a","id":"a","count":1})",
       "duplicate field `id` at line 1 column 14"},
      {"unknown key with a nested object skipped", as_sample,
       minimal + R"(,"x":{"y":[1,{"z":null}],"w":"\u00e9"}})", minimal_written},
      {"unknown key refused by a strict record", as_strict, R"({"id":"a","x":{"y":[1]}})",
       "unknown field `x`, expected `id` or `note` at line 1 column 13"},
      {"skipped value must be well formed", as_sample, minimal + R"(,"x":[1,}})", "expected value at line 1 column 51"},
      {"optional missing", as_sample, minimal + "}", minimal_written},
      {"optional null", as_sample, minimal + R"(,"title":null})", minimal_written},
      {"required null", as_sample, R"({"id":null,"count":1})", "invalid type: null, expected a string at line 1 column 10"},
      {"required missing", as_sample, R"({"count":1,"size":2,"color":"red"})", "missing field `id` at line 1 column 34"},
      {"first missing in declaration order", as_sample, R"({"id":"a","color":"red"})",
       "missing field `count` at line 1 column 24"},
      {"default null", as_sample, minimal + R"(,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {"1.0 for an integer", as_sample, R"({"id":"a","count":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 21"},
      {"1e3 for an integer", as_sample, R"({"id":"a","count":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 21"},
      {"-1 for an unsigned", as_sample, R"({"id":"a","count":1,"size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {"i64 min", as_sample, R"({"id":"a","count":-9223372036854775808,"size":2,"color":"red"})",
       R"({"id":"a","title":null,"count":-9223372036854775808,"size":2,"tags":["default"],"color":"red","mode":"steer","extra":null})"},
      {"i64 max + 1", as_sample, R"({"id":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {"u64 max", as_sample, R"({"id":"a","count":1,"size":18446744073709551615,"color":"red"})",
       R"({"id":"a","title":null,"count":1,"size":18446744073709551615,"tags":["default"],"color":"red","mode":"steer","extra":null})"},
      {"capitalised spelling of three", as_sample, R"({"id":"a","count":1,"size":2,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 42"},
      {"capitalised spelling of two", as_sample, R"({"mode":"Queue"})",
       "unknown variant `Queue`, expected `queue` or `steer` at line 1 column 15"},
      {"enumeration as a one-member object", as_sample, minimal + R"(,"mode":{"queue":null}})",
       R"({"id":"a","title":null,"count":1,"size":2,"tags":["default"],"color":"red","mode":"queue","extra":null})"},
      {"not an object", as_sample, R"("a")", R"(invalid type: string "a", expected struct Sample at line 1 column 3)"},
      {"white space after the value", as_strict, " {\"id\":\"a\"} \n\t\r ", R"({"id":"a","note":null})"},
      {"trailing value", as_value, "{} x", "trailing characters at line 1 column 4"},
      {"trailing value after a record", as_strict, R"({"id":"a"}{})", "trailing characters at line 1 column 11"},
      {"127 levels", as_value, nested_arrays(127), nested_arrays(127)},
      {"128 levels", as_value, nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"a record counts as a level", as_sample, minimal + R"(,"extra":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column 178"},
      {"empty list", as_list, "[]", "[]"},
      {"null for a list", as_list, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"one bad element fails the list", as_list, "[" + minimal + "},{}]", "missing field `id` at line 1 column 47"},
      {"positional form", as_sample, R"(["a","t",1,2,["x"],"green","queue",null,null])", kWritten},
      {"positional form ending after the last required value", as_sample, R"(["a",null,1,2,["default"],"red"])",
       minimal_written},
      {"positional form too short", as_sample, R"(["a",null,1,2])",
       "invalid length 4, expected struct Sample with 9 elements at line 1 column 14"},
      {"positional form too long", as_sample, R"(["a",null,1,2,[],"red","queue",null,null,1])",
       "invalid length 10, expected struct Sample with 9 elements at line 1 column 43"},
      {"an array for a record read from objects only", as_strict, R"(["a",null])",
       "invalid type: sequence, expected struct Strict at line 1 column 1"},
      {"messages on later lines", as_sample, "{\n  \"id\": \"a\",\n  \"count\": 1.5\n}",
       "invalid type: floating point `1.5`, expected i64 at line 3 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.expected) << c.rule;
  }
}

TEST(JsonRecord, WriterFollowsTheDescription) {
  Sample value;
  value.id = "a";
  value.count = -3;
  value.color = Color::blue;
  EXPECT_EQ(json::to_string(value),
            R"({"id":"a","title":null,"count":-3,"size":0,"tags":["default"],"color":"blue","mode":"steer","extra":null})");
  value.title = "t";
  // An emptied list is written as [], not as the default and not left out, so reading it back does
  // not restore "default".
  value.tags.clear();
  value.inner = sample::Inner{"x", 7};
  // The keys of a free value are written in sorted order, so a comes before b, whereas a record
  // keeps its declared order.
  value.extra = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(
      json::to_string(value),
      R"({"id":"a","title":"t","count":-3,"size":0,"tags":[],"color":"blue","mode":"steer","inner":{"id":"x","level":7},"extra":{"a":[true,null],"b":1}})");
  // Reading the written text and writing it again must give the same text, with the nested record
  // and the free value included.
  EXPECT_EQ(outcome<Sample>(json::to_string(value)), json::to_string(value));
}

TEST(JsonRecord, IntegerWidthsAndScalars) {
  // The limits are those of the member's own type: 255 fits u8 and 256 does not. A whole number is
  // accepted for a double and written back as 1.0, but a number or boolean inside a string is not
  // converted. The error for a scalar stands at its last byte, as in column 9 for 256, and for an
  // array or object at its opening bracket.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"u8":255,"u32":4294967295,"i32":-2147483648,"f64":1,"flag":true})",
       R"({"u8":255,"u32":4294967295,"i32":-2147483648,"f64":1.0,"flag":true})"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"u8":"1"})", R"(invalid type: string "1", expected u8 at line 1 column 9)"},
      {R"({"f64":true})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
      {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 14)"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"u8":[1]})", "invalid type: sequence, expected u8 at line 1 column 7"},
      {R"({"u8":{}})", "invalid type: map, expected u8 at line 1 column 7"},
      {R"({"theme":1})", "unknown field `theme`, expected one of `u8`, `u32`, `i32`, `f64`, `flag` at line 1 column 8"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome<Widths>(text), expected) << text;
  }
}

TEST(JsonRecord, EnumerationForms) {
  // A name may stand alone or as the only key of an object whose value is null, and both are
  // written back as the plain name. A second member is refused as soon as its key is read, at
  // column 18 where "red" ends. Names must match exactly, so neither a capital nor a leading space
  // is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("green")", R"("green")"},
      {R"({"blue":null})", R"("blue")"},
      {R"( { "blue" : null } )", R"("blue")"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"blue":null,"red":null})", "invalid value: map, expected map with a single key at line 1 column 18"},
      {R"({"blue":1})", "invalid type: integer `1`, expected null at line 1 column 9"},
      {R"({"Blue":null})", "unknown variant `Blue`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"(" red")", "unknown variant ` red`, expected one of `red`, `green`, `blue` at line 1 column 6"},
      {R"(5)", "invalid type: integer `5`, expected enum Color at line 1 column 1"},
      {R"(null)", "invalid type: null, expected enum Color at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome<Color>(text), expected) << text;
  }
  // These run at compile time, so the lookups must stay usable in constant expressions. An unknown
  // name gives an empty result.
  static_assert(json::enum_name(Color::green) == "green");
  static_assert(json::enum_from_name<Mode>("steer") == Mode::steer);
  static_assert(!json::enum_from_name<Mode>("Steer"));
}

TEST(JsonRecord, ContainersAndNullAsDefault) {
  // A repeated key in a map replaces the earlier value, so b ends as "3", unlike a repeated record
  // field, which is an error. runs is a set: y, x, y is written as x, y. A wrong kind is still
  // refused for a null_as_default field; only null is let through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", R"({"files":{},"runs":[],"slots":[],"fresh":false,"mode":"queue"})"},
      {R"({"fresh":null,"mode":null})", R"({"files":{},"runs":[],"slots":[],"fresh":false,"mode":"queue"})"},
      {R"({"fresh":true,"mode":"steer"})", R"({"files":{},"runs":[],"slots":[],"fresh":true,"mode":"steer"})"},
      {R"({"files":{"b":"2","a":"1","b":"3"},"runs":["y","x","y"],"slots":[1,null,-2]})",
       R"({"files":{"a":"1","b":"3"},"runs":["x","y"],"slots":[1,null,-2],"fresh":false,"mode":"queue"})"},
      {R"({"files":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"files":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"runs":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 11)"},
      {R"({"fresh":"no"})", R"(invalid type: string "no", expected a boolean at line 1 column 13)"},
      {R"([])", R"({"files":{},"runs":[],"slots":[],"fresh":false,"mode":"queue"})"},
      {R"([{},[],[],null])", R"({"files":{},"runs":[],"slots":[],"fresh":false,"mode":"queue"})"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome<Containers>(text), expected) << text;
  }
}

TEST(JsonRecord, ValuesFromAndToFreeJson) {
  const auto argument = nlohmann::json::parse(R"({"note":"n","id":"a"})");
  // from_value applies the same field rules to JSON that is already parsed, and the order of the
  // members does not matter.
  const auto read = json::from_value<Strict>(argument);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->id, "a");
  EXPECT_EQ(read->note, "n");

  const auto refused = json::from_value<Strict>(nlohmann::json::parse(R"({"id":"a","x":1})"));
  ASSERT_FALSE(refused.has_value());
  // The value is not read from a text here, so the reason is compared without a line and column.
  EXPECT_EQ(refused.error().message, "unknown field `x`, expected `id` or `note`");
  EXPECT_EQ(json::from_value<Sample>(nlohmann::json(1.0)).error().message,
            "invalid type: floating point `1.0`, expected struct Sample");

  // A record as a free value has its members in key order, kinds kept.
  Sample value;
  value.id = "a";
  // A whole number held as a double, to show that the conversion does not turn it into an integer.
  value.extra = 1.0;
  // The object sorts its members by key, so the declared order is lost here. The empty inner is
  // left out, as it is in text.
  const nlohmann::json as_value = json::to_value(value);
  EXPECT_EQ(json::to_string(as_value),
            R"({"color":"red","count":0,"extra":1.0,"id":"a","mode":"steer","size":0,"tags":["default"],"title":null})");
  EXPECT_TRUE(as_value["extra"].is_number_float());
}

}  // namespace
}  // namespace kestrova::base::json

// A type with its own codec: an object whose "action" names the variant, the
// other keys being that variant's strict record.
namespace sample {

struct Update {
  std::string goal_id;
  std::int64_t revision = 0;
};

// fields is written only when update is true; otherwise the value stands for the get variant.
struct Action {
  bool update = false;
  Update fields;
};

}  // namespace sample

namespace kestrova::base::json {

template <>
struct Describe<sample::Update> {
  static constexpr std::string_view name = "Update";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::tuple{field("goal_id", &sample::Update::goal_id), field("revision", &sample::Update::revision)};
};

// Stands for a variant without members. Being strict with an empty field list, it refuses a
// leftover key with "there are no fields".
struct NoFields {};
template <>
struct Describe<NoFields> {
  static constexpr std::string_view name = "Get";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{};
};

// Action has no Describe. The general read and write, and the list reader, reach these two
// functions instead.
template <>
struct Codec<sample::Action> {
  // Puts action first whatever order was read, and for an update writes the fields beside it
  // rather than in a nested object.
  static void write(Writer& w, const sample::Action& value) {
    w.begin_object();
    w.key("action");
    w.write_string(value.update ? "update" : "get");
    if (value.update) {
      w.key("goal_id");
      w.write_string(value.fields.goal_id);
      w.key("revision");
      w.write_int(value.fields.revision);
    }
    w.end_object();
  }

  // The object is read whole before the variant is chosen, because action may stand after the
  // other keys. Errors about the content are therefore reported at the closing brace: the refused
  // goal_id of a get gives column 30, the length of that object.
  static bool read(Reader& r, sample::Action& out) {
    nlohmann::json object;
    // Checking the kind first gives an array or scalar a message that names this type. When either
    // call answers false, the reader already holds the error, so none is added.
    if (!expect(r, Kind::object, "internally tagged enum Action") || !r.read_value(object)) return false;
    const auto action = object.find("action");
    if (action == object.end()) return r.fail("missing field `action`");
    if (!action->is_string()) return r.fail("invalid type: expected a string for `action`");
    // The name has to be copied, because the erase below destroys the string and invalidates the
    // iterator.
    const std::string name = action->get<std::string>();
    // Both variant records are strict and would refuse action as an unknown field.
    object.erase("action");
    if (name == "get") {
      const auto rest = from_value<NoFields>(object);
      // Only the message is passed on, since the inner reading has no place in the outer text;
      // fail adds this reader's position.
      return rest.has_value() || r.fail(rest.error().message);
    }
    if (name != "update") return r.fail("unknown variant `" + name + "`, expected `get` or `update`");
    // The strict record finds missing and unknown fields by itself. Without revision it answers
    // with a missing field error, which becomes column 33 in the outer text.
    const auto rest = from_value<sample::Update>(object);
    if (!rest) return r.fail(rest.error().message);
    // Assigned only after the record has been read in full, so a refused update leaves out as it
    // was.
    out = sample::Action{true, *rest};
    return true;
  }
};

namespace {

TEST(JsonRecord, CustomCodecServesAsFieldAndEntryPoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"get"})", R"({"action":"get"})"},
      {R"({"revision":-4,"action":"update","goal_id":"g"})", R"({"action":"update","goal_id":"g","revision":-4})"},
      {R"({"action":"get","goal_id":"g"})", "unknown field `goal_id`, there are no fields at line 1 column 30"},
      {R"({"action":"update","goal_id":"g"})", "missing field `revision` at line 1 column 33"},
      {R"({"action":"stop"})", "unknown variant `stop`, expected `get` or `update` at line 1 column 17"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Action at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome<sample::Action>(text), expected) << text;
  }
  // Uses the codec for the elements of a list, where it must leave the reader just after the
  // object so that the list can go on.
  EXPECT_EQ(outcome<std::vector<sample::Action>>(R"([{"action":"get"}])"), R"([{"action":"get"}])");
}

}  // namespace
}  // namespace kestrova::base::json
