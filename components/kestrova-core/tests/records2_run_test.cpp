// Runs, model profiles, messages and tool calls as JSON: the left-out live
// keys of a run, the readers' refusals, and the free values of tool calls.

#include "records2_testing.hpp"

#include <kestrova/core/records/message.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/records/tool_call.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace kestrova::core {
namespace {

using base::json::to_string;
using testing::expect_round_trip;
using testing::read_failure;
using testing::read_ok;

// The text is compared with the writer's output, so it has to stay compact and in the writer's key
// order.
constexpr std::string_view kRunProfileText =
    R"({"model":"m1","provider":"p","base_url":"http://127.0.0.1:1/v1","reasoning_effort":"high","version":"3"})";
// Everything of a stored run after its two live keys.
const std::string kStoredRunKeys = std::string(R"("id":"r1","thread_id":"t1","client_request_id":"c1","status":"running","profile":)") +
                                   std::string(kRunProfileText) +
                                   R"(,"prompt":"问题","error":null,"retry_of":null,"created_at":1700000000000,"content_schema":1,"finished_at":null)";

// The value that matches kStoredRunKeys; the two have to be changed together. Both live fields
// stay empty, as do error, retry_of and finished_at, which the text shows as null.
core::Run stored_run() {
  core::Run run;
  run.id = "r1";
  run.thread_id = "t1";
  run.client_request_id = "c1";
  run.status = RunStatus::running;
  // The texts are positional: model, provider, base URL, reasoning effort, version. All five are
  // strings, so a swapped pair would still compile.
  run.profile = {"m1", "p", "http://127.0.0.1:1/v1", "high", "3"};
  run.prompt = "问题";
  run.created_at = 1700000000000;
  run.content_schema = 1;
  return run;
}

TEST(Records2Run, LiveKeysAreWrittenFirstAndOnlyWhenPresent) {
  core::Run run = stored_run();
  // The braces are added here because kStoredRunKeys has none, which lets other cases put keys in
  // front of it. The empty live fields leave no trace, while the other empty optionals appear as
  // null.
  EXPECT_EQ(to_string(run), "{" + kStoredRunKeys + "}");

  run.reconnecting = "正在重新连接 2/5";
  EXPECT_EQ(to_string(run), R"({"reconnecting":"正在重新连接 2/5",)" + kStoredRunKeys + "}");

  // The values are id, retry time and message, in the order in which they are written.
  run.recovery = RunRecovery{"w1", 1700000030000, "模型服务暂时不可用"};
  const std::string recovery = R"("recovery":{"id":"w1","retry_at":1700000030000,"message":"模型服务暂时不可用"},)";
  EXPECT_EQ(to_string(run), R"({"reconnecting":"正在重新连接 2/5",)" + recovery + kStoredRunKeys + "}");

  // With the first live key gone, recovery has to open the object without a stray comma. Together
  // with the steps above this covers all four combinations of the two live keys.
  run.reconnecting.reset();
  EXPECT_EQ(to_string(run), "{" + recovery + kStoredRunKeys + "}");
  expect_round_trip(run);
}

TEST(Records2Run, AbsentAndNullLiveKeysReadAlikeAndAreLeftOutAgain) {
  const core::Run missing = read_ok<core::Run>("{" + kStoredRunKeys + "}");
  const core::Run nulls = read_ok<core::Run>(R"({"reconnecting":null,"recovery":null,)" + kStoredRunKeys + "}");
  EXPECT_EQ(missing, stored_run());
  // Once read, nothing tells a null live key from an absent one, so writing drops the nulls and
  // the text comes out shorter than it went in.
  EXPECT_EQ(nulls, missing);
  EXPECT_EQ(to_string(nulls), "{" + kStoredRunKeys + "}");
}

TEST(Records2Run, OptionalKeysLeftOutAreWrittenBackAsNull) {
  // Keys in reverse order, the three optional ones and the live ones missing,
  // an unknown key and an extra profile key skipped.
  const std::string text =
      R"({"content_schema":0,"created_at":-5,"prompt":"p","extra":{"deep":[1,{"x":2}]},)"
      R"("profile":{"fast":true,"version":"v","reasoning_effort":"low","base_url":"b","provider":"q","model":"m"},)"
      R"("status":"failed","client_request_id":"c","thread_id":"t","id":"r"})";
  const core::Run run = read_ok<core::Run>(text);
  // The output follows the record's field order whatever order the keys came in, in the nested
  // profile too. The negative created_at passes through unchanged.
  EXPECT_EQ(to_string(run),
            R"({"id":"r","thread_id":"t","client_request_id":"c","status":"failed",)"
            R"("profile":{"model":"m","provider":"q","base_url":"b","reasoning_effort":"low","version":"v"},)"
            R"("prompt":"p","error":null,"retry_of":null,"created_at":-5,"content_schema":0,"finished_at":null})");
}

TEST(Records2Run, StatusSpellingsInOrder) {
  // The rows follow the order active first, then finished, which the <= comparison in the loop
  // relies on.
  const std::pair<RunStatus, std::string_view> cases[] = {
      {RunStatus::queued, "queued"},       {RunStatus::running, "running"}, {RunStatus::cancelling, "cancelling"},
      {RunStatus::succeeded, "succeeded"}, {RunStatus::failed, "failed"},   {RunStatus::cancelled, "cancelled"},
      {RunStatus::interrupted, "interrupted"},
  };
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(run_status_name(status), name);
    EXPECT_EQ(to_string(status), "\"" + std::string(name) + "\"");
    EXPECT_EQ(read_ok<RunStatus>(to_string(status)), status);
    // Activity is checked by position in the enum: queued, running and cancelling are at or before
    // cancelling and count as active, while succeeded and those after it do not. A status added in
    // front of cancelling would be expected to be active here.
    EXPECT_EQ(is_active(status), status <= RunStatus::cancelling) << name;
    EXPECT_EQ(is_terminal(status), !is_active(status)) << name;
  }
}

// Gives the text of a stored run with the value of one key replaced by raw JSON. It writes the
// run, finds the key, works out where its value ends and cuts that stretch out. For example,
// run_with("status", "null") turns "status":"running" into "status":null. The key has to be one
// that the stored run writes, so the live keys do not qualify.
std::string run_with(std::string_view key, std::string_view value) {
  core::Run run = stored_run();
  run.finished_at = 1;
  std::string text = to_string(run);
  // With its quotes and colon the needle matches a key and not the same word inside a value. The
  // position after it is the first character of the value.
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(needle) + needle.size();
  std::size_t end = at;
  if (text[at] == '{') {
    // An object is taken to end at the first closing brace, which holds for the profile because it
    // contains no further object.
    end = text.find('}', at) + 1;
  } else {
    // A string is searched from its closing quote onwards, so a comma or brace inside it does not
    // end the value early; this counts on strings without escaped quotes. Other values are
    // searched from their first character. A comma ends most of them, and the closing brace ends
    // finished_at, which is written last.
    end = text.find_first_of(",}", text[at] == '"' ? text.find('"', at + 1) : at);
  }
  return text.replace(at, end - at, value);
}

TEST(Records2Run, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The shared end of the message for an unknown status; it lists the spellings in enum order.
  const std::string kAllStatuses =
      "expected one of `queued`, `running`, `cancelling`, `succeeded`, `failed`, `cancelled`, `interrupted`";
  // When several fields are missing, the first in field order is named: the second case lacks both
  // status and content_schema and reports status. An exponent makes a number a float even if it is
  // whole, so 1e3 is refused as 1000.0. For an empty recovery the missing id is that of the
  // recovery, since the run has its own. A null counts as a value already given, so a second
  // finished_at is a duplicate.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"r","thread_id":"t","client_request_id":"c","profile":)" + std::string(kRunProfileText) +
           R"(,"prompt":"p","created_at":1})",
       "missing field `status`"},
      {R"({"id":"r","thread_id":"t","client_request_id":"c","status":"queued","profile":)" +
           std::string(kRunProfileText) + R"(,"prompt":"p","created_at":1})",
       "missing field `content_schema`"},
      {run_with("status", R"("Queued")"), "unknown variant `Queued`, " + kAllStatuses},
      {run_with("status", "null"), "invalid type: null, expected enum RunStatus"},
      {run_with("status", "3"), "invalid type: integer `3`, expected enum RunStatus"},
      {run_with("profile", "null"), "invalid type: null, expected struct ModelProfile"},
      {run_with("profile", R"({"model":"m","provider":"p","base_url":"b","reasoning_effort":"e"})"),
       "missing field `version`"},
      {run_with("content_schema", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {run_with("created_at", "1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {run_with("created_at", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {run_with("finished_at", "\"1\""), "invalid type: string \"1\", expected i64"},
      {run_with("error", "5"), "invalid type: integer `5`, expected a string"},
      {run_with("prompt", "null"), "invalid type: null, expected a string"},
      {R"({"recovery":{},)" + kStoredRunKeys + "}", "missing field `id`"},
      {R"({"recovery":{"id":"w","retry_at":1},)" + kStoredRunKeys + "}", "missing field `message`"},
      {R"({"recovery":"soon",)" + kStoredRunKeys + "}", "invalid type: string \"soon\", expected struct RunRecovery"},
      {R"({"id":"x",)" + kStoredRunKeys + "}", "duplicate field `id`"},
      {R"({"finished_at":null,)" + kStoredRunKeys + "}", "duplicate field `finished_at`"},
      {"[]", "invalid length 0, expected struct Run with 13 elements"},
      {"\"run\"", "invalid type: string \"run\", expected struct Run"},
      {"{" + kStoredRunKeys + "} {}", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_failure<core::Run>(c.text), c.message) << c.text;
}

TEST(Records2Run, ContentSchemaAndTimesTakeAnySignedInteger) {
  // These include both ends of the signed 64-bit range. The result "read" stands for text that was
  // accepted.
  for (const std::string value : {"0", "1", "-9223372036854775808", "9223372036854775807"}) {
    EXPECT_EQ(read_failure<core::Run>(run_with("content_schema", value)), "read") << value;
    EXPECT_EQ(read_failure<core::Run>(run_with("created_at", value)), "read") << value;
    EXPECT_EQ(read_failure<core::Run>(run_with("finished_at", value)), "read") << value;
  }
  // Being accepted is not enough: the smallest value also has to arrive unchanged.
  EXPECT_EQ(read_ok<core::Run>(run_with("finished_at", "-9223372036854775808")).finished_at,
            std::numeric_limits<std::int64_t>::min());
}

TEST(Records2Run, ProfilesAreEqualOnlyWhenAllFiveTextsAre) {
  const ModelProfile profile = read_ok<ModelProfile>(kRunProfileText);
  EXPECT_EQ(to_string(profile), kRunProfileText);
  // Dropping the opening brace of the text lets another key be put in front. The profile skips the
  // unknown key, so the result equals the plain one.
  EXPECT_EQ(read_ok<ModelProfile>(R"({"fast":false,)" + std::string(kRunProfileText.substr(1))), profile);
  // Each turn changes one field through its member pointer, so a comparison that left that field
  // out would be caught. The change is a single trailing blank, which shows that texts are not
  // trimmed before comparing.
  for (std::string ModelProfile::*field : {&ModelProfile::model, &ModelProfile::provider, &ModelProfile::base_url,
                                           &ModelProfile::reasoning_effort, &ModelProfile::version}) {
    ModelProfile other = profile;
    other.*field += " ";
    EXPECT_NE(other, profile);
  }
}

// --- Messages -----------------------------------------------------------------

TEST(Records2Message, TextsAreEscapedAndReadBackEqual) {
  const Message message{"m1", "r1", "assistant", "第一行\n\"引号\" \\ \t\x01 ünï", true};
  EXPECT_EQ(to_string(message),
            R"({"id":"m1","run_id":"r1","role":"assistant","content":"第一行\n\"引号\" \\ \t\u0001 ünï","partial":true})");
  expect_round_trip(message);
}

TEST(Records2Message, ReaderRefusals) {
  // Nothing is converted to a boolean: null, 0 and the string "false" are each refused by type.
  // With both id and run_id absent, id is the one named.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"m","run_id":"r","role":"user","content":"c"})", "missing field `partial`"},
      {R"({"id":"m","run_id":"r","role":"user","content":"c","partial":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"m","run_id":"r","role":"user","content":"c","partial":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"m","run_id":"r","role":"user","content":"c","partial":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"partial":false,"content":"c","role":"user"})", "missing field `id`"},
      {R"({"id":"m","id":"m","run_id":"r","role":"user","content":"c","partial":false})", "duplicate field `id`"},
      {"null", "invalid type: null, expected struct Message"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_failure<Message>(text), message) << text;
  // Any role is taken; unknown keys are skipped.
  EXPECT_EQ(read_ok<Message>(R"({"id":"m","run_id":"r","role":"system","content":"","partial":false,"x":[]})").role,
            "system");
}

// --- Tool calls ---------------------------------------------------------------

TEST(Records2ToolCall, ObjectMembersAreWrittenInKeyOrderArraysInTheirOwn) {
  // The arguments hold "a" twice, first as an array and then as a string, and the later one wins.
  // Free values differ in this from the record's own keys, where a repeat is refused.
  const ToolCall call = read_ok<ToolCall>(
      R"({"status":"completed","error":null,"result":{"rows":[3,1,2],"b":{"y":1,"x":-2}},)"
      R"("arguments":{"z":1,"a":[{"q":1,"p":2}],"m":"m","a":"later"},"name":"search","call_id":"c1","run_id":"r1"})");
  EXPECT_EQ(to_string(call),
            R"({"run_id":"r1","call_id":"c1","name":"search","arguments":{"a":"later","m":"m","z":1},)"
            R"("result":{"b":{"x":-2,"y":1},"rows":[3,1,2]},"error":null,"status":"completed"})");
  expect_round_trip(call);
}

TEST(Records2ToolCall, ArgumentsZAMAreWrittenBackAsAMZ) {
  const ToolCall call =
      read_ok<ToolCall>(R"({"run_id":"r","call_id":"c","name":"n","arguments":{"z":1,"a":2,"m":3},)"
                        R"("result":null,"error":null,"status":"running"})");
  // The order in which the arguments arrived is not kept, so two texts of the same call may differ
  // while their values are equal.
  EXPECT_EQ(to_string(call), R"({"run_id":"r","call_id":"c","name":"n","arguments":{"a":2,"m":3,"z":1},)"
                             R"("result":null,"error":null,"status":"running"})");
}

TEST(Records2ToolCall, NullIsAValueButAMissingKeyIsRefused) {
  const std::string head = R"({"run_id":"r","call_id":"c","name":"n","arguments":null,)";
  const ToolCall call = read_ok<ToolCall>(head + R"("result":null,"error":null,"status":"weird"})");
  EXPECT_TRUE(call.result.is_null());
  EXPECT_EQ(call.status, "weird");  // any word reads; the run store checks it
  // The result may be null but its key may not be left out, unlike the optional keys of a run,
  // where absent and null read alike.
  EXPECT_EQ(read_failure<ToolCall>(head + R"("error":null,"status":"running"})"), "missing field `result`");
  // Several fields are absent here; call_id is the first of them in field order.
  EXPECT_EQ(read_failure<ToolCall>(R"({"run_id":"r","name":"n"})"), "missing field `call_id`");
  EXPECT_EQ(read_failure<ToolCall>(R"(["r"])"), "invalid length 1, expected struct ToolCall with 7 elements");
  EXPECT_EQ(read_failure<ToolCall>("1"), "invalid type: integer `1`, expected struct ToolCall");
}

TEST(Records2ToolCall, NumbersKeepTheirKind) {
  // The five numbers are a plain integer, a whole float, a negative integer, the largest unsigned
  // 64-bit integer and a float written with an exponent.
  const ToolCall call = read_ok<ToolCall>(
      R"({"run_id":"r","call_id":"c","name":"n","arguments":[1,1.0,-1,18446744073709551615,1e2],)"
      R"("result":null,"error":null,"status":"running"})");
  EXPECT_TRUE(call.arguments[0].is_number_unsigned());
  EXPECT_TRUE(call.arguments[1].is_number_float());
  // The library's integer check is also true for unsigned numbers, so the second half is needed to
  // show that -1 is held as signed.
  EXPECT_TRUE(call.arguments[2].is_number_integer() && !call.arguments[2].is_number_unsigned());
  EXPECT_TRUE(call.arguments[3].is_number_unsigned());
  EXPECT_TRUE(call.arguments[4].is_number_float());
  // Kind and value survive but not the spelling: 1e2 comes back as 100.0.
  EXPECT_EQ(to_string(call.arguments), "[1,1.0,-1,18446744073709551615,100.0]");

  ToolCall other = call;
  other.arguments[1] = 1;  // an integer where the float was
  // The library alone would call 1 and 1.0 equal; a tool call has to tell them apart.
  EXPECT_FALSE(other == call);
}

TEST(Records2ToolCall, NestingCountsTheRecordItself) {
  // The record is one level, so its value may nest 126 deep.
  const auto call_with_depth = [](int depth) {
    return R"({"run_id":"r","call_id":"c","name":"n","arguments":)" + std::string(depth, '[') +
           std::string(depth, ']') + R"(,"result":null,"error":null,"status":"running"})";
  };
  // With the record's own level, 126 arrays make 127 levels and are read, while 127 arrays make
  // 128 and are refused. The two lines mark the exact limit.
  EXPECT_EQ(read_failure<ToolCall>(call_with_depth(126)), "read");
  EXPECT_EQ(read_failure<ToolCall>(call_with_depth(127)), "recursion limit exceeded");
}

}  // namespace
}  // namespace kestrova::core
