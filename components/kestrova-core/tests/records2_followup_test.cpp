// Follow-up requests and stored follow-ups as JSON, and the mode's spellings.

#include "records2_testing.hpp"

#include <kestrova/core/records/followup.hpp>

#include <string>

namespace kestrova::core {
namespace {

using base::json::to_string;
using testing::expect_round_trip;
using testing::read_failure;
using testing::read_ok;

// A composer request in its written form, with nothing optional given.
const std::string kRequestText =
    R"({"topic_id":null,"goal":false,"client_request_id":"f1","thread_id":"t1","workspace_id":"w1",)"
    R"("prompt":"再看看","retry_of":null,"selection":null,"attachments":[]})";
// Pasted unchanged into the expected output, so its keys must stay in the writer's order and
// without spaces.
const std::string kProfileText =
    R"({"model":"m","provider":"p","base_url":"b","reasoning_effort":"medium","version":"1"})";

// A queued follow-up with error and run_id left unset, which the writer shows as null. The request
// and profile are read from the texts above, so the record and the expected JSON come from the
// same source.
Followup first_stored() {
  Followup f;
  f.created_at = 1700000000000;
  f.id = "f1";
  f.thread_id = "t1";
  f.anchor_run_id = "r1";
  f.request = read_ok<ComposerRequest>(kRequestText);
  f.profile = read_ok<ModelProfile>(kProfileText);
  f.mode = FollowupMode::queue;
  f.status = "pending";
  f.revision = 1;
  return f;
}

TEST(Records2Followup, WrittenWithEveryKeyInOrder) {
  Followup f = first_stored();
  // Everything after created_at, starting with its comma, so that the same tail serves for a
  // follow-up with a time and for one without.
  const std::string tail = R"(,"id":"f1","thread_id":"t1","anchor_run_id":"r1","request":)" + kRequestText +
                           R"(,"profile":)" + kProfileText +
                           R"(,"mode":"queue","status":"pending","error":null,"run_id":null,"revision":1})";
  EXPECT_EQ(to_string(f), R"({"created_at":1700000000000)" + tail);
  EXPECT_EQ(read_ok<Followup>(to_string(f)), f);

  f.created_at.reset();  // stored before the column existed
  EXPECT_EQ(to_string(f), R"({"created_at":null)" + tail);
  expect_round_trip(f);

  // The second state sets what the first left empty, an error and a run_id, and uses the other
  // mode, so the round trip covers both sides of those fields.
  f.mode = FollowupMode::steer;
  f.status = "dispatched";
  f.error = std::string(followup_errors::kSteerUnconfirmed);
  f.run_id = "r2";
  expect_round_trip(f);
}

// Status is free text to the reader, so an unlisted word such as archived passes, whereas mode is
// limited to its two spellings. The keys are given in reverse, and created_at, error and run_id
// are absent and read as none.
TEST(Records2Followup, ReaderTakesAnyStatusAndMissingOptionals) {
  const std::string text = R"({"revision":2,"status":"archived","mode":"steer","profile":)" + kProfileText +
                           R"(,"request":)" + kRequestText + R"(,"anchor_run_id":"r1","thread_id":"t1","id":"f1"})";
  const Followup f = read_ok<Followup>(text);
  EXPECT_EQ(f.status, "archived");
  EXPECT_EQ(f.mode, FollowupMode::steer);
  EXPECT_FALSE(f.created_at || f.error || f.run_id);

  // Complete except for the profile, which has no default. The missing key is reported by name.
  const std::string without_profile = R"({"id":"f1","thread_id":"t1","anchor_run_id":"r1","request":)" +
                                      kRequestText + R"(,"mode":"queue","status":"pending","revision":1})";
  EXPECT_EQ(read_failure<Followup>(without_profile), "missing field `profile`");
  EXPECT_EQ(read_failure<std::vector<Followup>>("{}"), "invalid type: map, expected a sequence");
}

// The comparison is exact: Pending with a capital and the empty text do not count. A status
// outside the unfinished four, such as delivered, gives false.
TEST(Records2Followup, UnfinishedStatuses) {
  for (std::string_view status : {"pending", "paused", "sending", "uncertain"}) {
    EXPECT_TRUE(is_unfinished_followup_status(status)) << status;
  }
  for (std::string_view status : {"delivered", "dispatched", "cancelled", "Pending", ""}) {
    EXPECT_FALSE(is_unfinished_followup_status(status)) << status;
  }
}

// A request can arrive as text or as JSON that is already parsed, and both ways must give the same
// record. Unknown keys are skipped, and the order of keys does not matter.
TEST(Records2FollowupRequest, WrittenAndReadFromTextAndFromParsedArguments) {
  const FollowupRequest request{read_ok<ComposerRequest>(kRequestText), "r1", FollowupMode::steer};
  const std::string text = R"({"request":)" + kRequestText + R"(,"run_id":"r1","mode":"steer"})";
  EXPECT_EQ(to_string(request), text);
  EXPECT_EQ(read_ok<FollowupRequest>(R"({"mode":"steer","x":1,"run_id":"r1","request":)" + kRequestText + "}"),
            request);
  // A mode may also come as the object form of a spelling.
  EXPECT_EQ(read_ok<FollowupRequest>(R"({"request":)" + kRequestText + R"(,"run_id":"r1","mode":{"steer":null}})"),
            request);
  // nlohmann::json keeps object keys sorted by default, so this reader meets mode, request, run_id
  // where the text had request first.
  auto argument = read_followup_request_argument(nlohmann::json::parse(text));
  ASSERT_TRUE(argument.has_value()) << argument.error().text();
  EXPECT_EQ(*argument, request);
}

TEST(Records2FollowupRequest, ReaderRefusals) {
  // Both arguments are pasted in as raw JSON, so a string must bring its own quotes. That is what
  // lets the rows pass null or a bare number as the run_id.
  const auto with = [](std::string_view run_id, std::string_view mode) {
    return R"({"request":)" + kRequestText + R"(,"run_id":)" + std::string(run_id) + R"(,"mode":)" +
           std::string(mode) + "}";
  };
  // Only an object is taken here. The array of three values is refused for being a sequence,
  // whatever it holds, unlike the positional form that ComposerRequest accepts. The plain string
  // and nullptr entries turn into a JSON string and a JSON null directly, without parsing.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::parse("[]"), "invalid type: sequence, expected struct FollowupRequest"},
      {nlohmann::json::parse(R"([{},"r1","queue"])"), "invalid type: sequence, expected struct FollowupRequest"},
      {"steer", "invalid type: string \"steer\", expected struct FollowupRequest"},
      {nlohmann::json::parse("7"), "invalid type: integer `7`, expected struct FollowupRequest"},
      {nullptr, "invalid type: null, expected struct FollowupRequest"},
      {nlohmann::json::parse(with("\"r1\"", "\"Steer\"")), "unknown variant `Steer`, expected `queue` or `steer`"},
      {nlohmann::json::parse(with("null", "\"steer\"")), "invalid type: null, expected a string"},
      {nlohmann::json::parse(with("1", "\"steer\"")), "invalid type: integer `1`, expected a string"},
      {nlohmann::json::parse(R"({"run_id":"r1","mode":"queue"})"), "missing field `request`"},
      {nlohmann::json::parse(R"({"request":)" + kRequestText + R"(,"run_id":"r1"})"), "missing field `mode`"},
      {nlohmann::json::parse(R"({"request":"x","run_id":"r1","mode":"queue"})"),
       "invalid type: string \"x\", expected struct ComposerRequest"},
  };
  for (const auto& [value, message] : cases) {
    auto read = read_followup_request_argument(value);
    // Stops the test when a value is accepted, because the next line asks for an error that would
    // not exist.
    ASSERT_FALSE(read.has_value()) << value.dump();
    EXPECT_EQ(read.error().message, message) << value.dump();
  }
}

// The writer gives the plain lower-case string. The reader also takes an object with the spelling
// as its key and null as its value, and it does not ignore case.
TEST(Records2FollowupMode, Spellings) {
  EXPECT_EQ(to_string(FollowupMode::queue), R"("queue")");
  EXPECT_EQ(to_string(FollowupMode::steer), R"("steer")");
  EXPECT_EQ(read_ok<FollowupMode>(R"({"steer":null})"), FollowupMode::steer);
  EXPECT_EQ(read_failure<FollowupMode>(R"("QUEUE")"), "unknown variant `QUEUE`, expected `queue` or `steer`");
}

}  // namespace
}  // namespace kestrova::core
