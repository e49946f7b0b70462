// The check of reported tool results against a real store that holds a data
// snapshot artifact and a web search answer, and the strict snapshot readers.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conversation_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/artifacts.hpp"
#include "kestrova/core/web_search.hpp"
#include "kestrova/runtime/conversation/tool_results.hpp"

namespace kestrova::runtime {
namespace {

using conversation_testing::ok;
using nlohmann::json;

constexpr std::string_view kArtifact = "6f1c0b5e-3d2a-4c8b-9e7f-0a1b2c3d4e5f";
// Differs from the first id only in its last two digits and is seeded with the same bytes, so the
// status is what sets the two apart.
constexpr std::string_view kPendingArtifact = "6f1c0b5e-3d2a-4c8b-9e7f-0a1b2c3d4e60";

core::ShareSnapshot sample() {
  return {"etf_shares.v1", "fixture/etf_shares_v1", "MOCK_ETF", true, "shares", 5,
          {{"2026-08-31", 1000000}, {"2026-09-01", 1020000}, {"2026-09-02", 1030000},
           {"2026-09-03", 1060000}, {"2026-09-04", 1080000}, {"2026-09-07", 1100000}}};
}

// The exact bytes of the stored file. The digest and the byte count in the table and in the
// receipt come from this one text, so they agree unless a test changes one of them.
const std::string kSampleText = base::json::to_string(sample());

// Without content the result has no structuredContent member at all, which is not the same as one
// that is null.
json item(std::string_view server, std::string_view tool, std::optional<json> content) {
  json result = json::object();
  if (content) result["structuredContent"] = *content;
  return {{"type", "mcpToolCall"}, {"server", server}, {"tool", tool}, {"status", "completed"}, {"result", result}};
}

class ToolResultCheck : public conversation_testing::ConversationTest {
 protected:
  // The run has to exist first, because both artifact rows carry its id.
  void SetUp() override {
    run = running();
    seed(kArtifact, kSampleText, "ready");
    seed(kPendingArtifact, kSampleText, "pending");
  }

  // Writes the file and registers it with the digest and size of the same bytes, so a seeded
  // artifact starts out consistent whatever its status.
  void seed(std::string_view id, std::string_view bytes, std::string_view status) {
    store([&](core::Store& s) {
      // The stream is a temporary and closes at the end of this statement, so the file is complete
      // before its row is inserted.
      std::ofstream(s.attachments_dir() / (std::string(id) + ".json"), std::ios::binary) << bytes;
      // ?1 is used twice, so the id fills both the first and the third column. The counter gives
      // each row its own creation number: 101, then 102.
      ok(s.connection().execute("INSERT INTO artifacts VALUES(?1,?2,?1,'etf_shares.v1',?3,?4,?5,?6)", std::string(id),
                                run.id, base::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()),
                                std::string(status), ++created_at_));
    });
  }

  // Exactly these three members; a fourth one makes the receipt invalid.
  json receipt() const {
    return {{"id", kArtifact}, {"sha256", base::sha256_hex(kSampleText)}, {"byte_count", kSampleText.size()}};
  }

  // The sample as a data tool returns it, with its receipt.
  json snapshot_content() const {
    // The two members added here are accepted beside those of the snapshot, while an unknown one
    // such as "note" is refused.
    json content = base::json::to_value(sample());
    content["artifact"] = receipt();
    content["credential_environment_present"] = false;
    return content;
  }

  // Returns the error text, or an empty string when the result is accepted. The empty errors in
  // the tables below therefore mean "accepted".
  std::string check(const json& engine_item) {
    auto checked = tool_results::check_tool_result(*runtime, run.id, engine_item);
    return checked ? "" : checked.error();
  }

  std::string status_of(std::string_view id) {
    return text("SELECT status FROM artifacts WHERE id=?1", std::string(id));
  }

  core::Run run;
  std::int64_t created_at_ = 100;
};

TEST_F(ToolResultCheck, ToolsOfTheOwnServerAreHeldToWhatTheDesktopServed) {
  const std::string uuid = base::new_uuid_v4();
  std::string upper = uuid;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = uuid;
  std::erase(bare, '-');
  struct Case {
    const char* name;
    json item;
    std::string_view error;
  };
  // What is checked depends on the server and the tool. open_content needs the status "queued" and
  // a UUID, in any of the usual spellings; the goal tools need a "goal" member, which may be null;
  // other tools of the own server must bring a snapshot. A foreign server's result is checked only
  // when its content is an object with an "artifact" member, even a null one. A server that is not
  // a string counts as foreign.
  const std::vector<Case> cases = {
      {"catalog without result", {{"server", "kestrova"}, {"tool", "data_catalog"}}, ""},
      {"prepare", item("kestrova", "prepare_research", json("anything")), ""},
      {"async question", item("kestrova", "request_user_input_async", std::nullopt), ""},
      {"queued hyphenated", item("kestrova", "open_content", json{{"status", "queued"}, {"request_id", uuid}}), ""},
      {"queued upper bare", item("kestrova", "open_content", json{{"status", "queued"}, {"request_id", bare}}), ""},
      {"queued braces", item("kestrova", "open_content", json{{"status", "queued"}, {"request_id", "{" + upper + "}"}}),
       ""},
      {"queued urn", item("kestrova", "open_content", json{{"status", "queued"}, {"request_id", "urn:uuid:" + uuid}}),
       ""},
      {"done", item("kestrova", "open_content", json{{"status", "done"}, {"request_id", uuid}}),
       tool_results::kPresentationInvalid},
      {"not a uuid", item("kestrova", "open_content", json{{"status", "queued"}, {"request_id", "abc"}}),
       tool_results::kPresentationInvalid},
      {"no content", item("kestrova", "open_content", std::nullopt), tool_results::kPresentationInvalid},
      {"goal null", item("kestrova", "get_goal", json{{"goal", nullptr}}), ""},
      {"goal missing", item("kestrova", "update_goal", json::object()), tool_results::kGoalInvalid},
      {"unknown own tool", item("kestrova", "data_query", json{{"rows", 1}}), tool_results::kSnapshotMissing},
      {"own, tool not a string", {{"server", "kestrova"}, {"tool", 3}}, tool_results::kSnapshotMissing},
      {"foreign without artifact", item("other", "data_query", json{{"rows", 1}}), ""},
      {"foreign non-object content", item("other", "anything", json::array({1, 2})), ""},
      {"server not a string", {{"server", 1}, {"tool", "open_content"}, {"result", {{"structuredContent", 1}}}}, ""},
      {"artifact null", item("other", "x", json{{"artifact", nullptr}}), tool_results::kReceiptInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.item), c.error) << c.name;
}

TEST_F(ToolResultCheck, AWebSearchAnswerMustBeTheStoredOne) {
  const json answer = {{"query", "etf"}, {"results", json::array({{{"title", "a"}, {"score", 1}}})}};
  json stored = answer;
  store([&](core::Store& s) {
    // The search has to be begun first: it hands out the request id, which goes into the stored
    // answer and is also the key it is stored under.
    auto begun = ok(core::web_search::begin_web_search(s, run.id, "call-1", json{{"query", "etf"}}));
    stored["request_id"] = begun.request_id;
    ok(core::web_search::store_result(s, run.id, begun.request_id, stored));
  });
  EXPECT_EQ(check(item("kestrova", "web_search", stored)), "");
  // The answer without its request id can't be matched to a stored one, so it gets an error of its
  // own and not the one for a difference.
  EXPECT_EQ(check(item("kestrova", "web_search", answer)), "搜索结果缺少标识");
  // The library's own == takes 1 and 1.0 as equal, so the check has to compare more strictly than
  // that.
  json changed = stored;
  changed["results"][0]["score"] = 1.0;  // 1 and 1.0 differ
  EXPECT_EQ(check(item("kestrova", "web_search", changed)), "搜索结果与本地记录不一致");
}

TEST_F(ToolResultCheck, ADataSnapshotMustMatchItsRegisteredArtifact) {
  const json content = snapshot_content();
  EXPECT_EQ(check(item("kestrova", "data_query", content)), "");

  // For a foreign tool the schema is not held against it, whether missing or wrong. The own server
  // gets two different errors: a wrong schema reads as a snapshot but differs from the stored one,
  // while a missing schema means the content can't be read as a snapshot at all.
  json foreign = content;
  foreign.erase("schema");
  EXPECT_EQ(check(item("other", "q", foreign)), "") << "the stored schema stands in for a foreign tool's";
  foreign["schema"] = "wrong";
  EXPECT_EQ(check(item("other", "q", foreign)), "");
  EXPECT_EQ(check(item("kestrova", "data_query", foreign)), tool_results::kSnapshotMismatch);
  json no_schema = content;
  no_schema.erase("schema");
  EXPECT_EQ(check(item("kestrova", "data_query", no_schema)), tool_results::kSnapshotShapeMismatch);

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string_view error;
  };
  // Each case changes one thing in a valid report. The pending artifact has the same digest and
  // size as the ready one, so only its status can refuse it. Rows given as arrays are readable, so
  // that case fails as a mismatch with the stored rows and not for its shape.
  const std::vector<Case> cases = {
      {"receipt with a fourth member", [](json& c) { c["artifact"]["schema"] = "etf_shares.v1"; },
       tool_results::kReceiptInvalid},
      {"byte count as text", [](json& c) { c["artifact"]["byte_count"] = "1"; }, tool_results::kReceiptInvalid},
      {"unknown artifact", [](json& c) { c["artifact"]["id"] = base::new_uuid_v4(); }, "本次研究中没有该数据快照"},
      {"pending artifact", [](json& c) { c["artifact"]["id"] = kPendingArtifact; }, core::kSnapshotNotReadyMessage},
      {"other digest", [](json& c) { c["artifact"]["sha256"] = std::string(64, '0'); }, tool_results::kSnapshotMismatch},
      {"other size", [](json& c) { c["artifact"]["byte_count"] = 1; }, tool_results::kSnapshotMismatch},
      {"extra member", [](json& c) { c["note"] = "x"; }, tool_results::kSnapshotShapeMismatch},
      {"rows reordered", [](json& c) { std::swap(c["rows"][0], c["rows"][1]); }, tool_results::kSnapshotMismatch},
      {"other share", [](json& c) { c["rows"][5]["shares"] = 1100001; }, tool_results::kSnapshotMismatch},
      {"rows as arrays", [](json& c) { c["rows"] = json::array({json::array({"2026-08-31", 1000000})}); },
       tool_results::kSnapshotMismatch},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes don't add up.
    json changed = content;
    c.change(changed);
    EXPECT_EQ(check(item("kestrova", "data_query", changed)), c.error) << c.name;
  }
  // A wrong report is refused without touching the artifact. Its status changes only when the
  // stored file itself is bad, as in the next test.
  EXPECT_EQ(status_of(kArtifact), "ready");
}

TEST_F(ToolResultCheck, ATamperedSnapshotFileBecomesUnavailableForGood) {
  std::string changed = kSampleText;
  // Turns 1020000 into 2020000. The length stays the same, so the byte count still fits and only
  // the digest can show the change.
  changed[changed.find("1020000")] = '2';
  store([&](core::Store& s) {
    std::ofstream(s.attachments_dir() / (std::string(kArtifact) + ".json"), std::ios::binary | std::ios::trunc)
        << changed;
  });
  // The report itself is correct and stays the same for both checks; only the file on disk changes
  // between them.
  const json engine_item = item("kestrova", "data_query", snapshot_content());
  EXPECT_EQ(check(engine_item), core::kSnapshotLostMessage);
  // The failed check has written this status to the store.
  EXPECT_EQ(status_of(kArtifact), "unavailable");
  // Puts back the original bytes, which match the registered digest again. The artifact still
  // stays refused, now for its status and with the message for one that isn't ready.
  store([&](core::Store& s) {
    std::ofstream(s.attachments_dir() / (std::string(kArtifact) + ".json"), std::ios::binary | std::ios::trunc)
        << kSampleText;
  });
  EXPECT_EQ(check(engine_item), core::kSnapshotNotReadyMessage);
}

TEST(ShareSnapshotReaders, ReadStrictlyFromObjectsOrArrays) {
  const json object = json::parse(
      R"({"schema":"etf_shares.v1","dataset":"d","symbol":"s","synthetic":true,"unit":"u","window":5,)"
      R"("rows":[{"date":"2026-09-01","shares":1}]})");
  const core::ShareSnapshot expected{"etf_shares.v1", "d", "s", true, "u", 5, {{"2026-09-01", 1}}};
  // An assertion, not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(tool_results::read_share_snapshot(object));
  EXPECT_TRUE(tool_results::snapshots_equal(*tool_results::read_share_snapshot(object), expected));
  // Members may come in any order in the text; the JSON library sorts the names of an object when
  // it parses them.
  const json reordered = json::parse(
      R"({"rows":[{"shares":1,"date":"2026-09-01"}],"window":5,"unit":"u","synthetic":true,"symbol":"s",)"
      R"("dataset":"d","schema":"etf_shares.v1"})");
  EXPECT_EQ(tool_results::read_share_snapshot(reordered), expected);
  // As an array the values must follow the order of the fields, and each row may be a pair in the
  // same way.
  const json positional = json::parse(R"(["etf_shares.v1","d","s",true,"u",5,[["2026-09-01",1]]])");
  EXPECT_EQ(tool_results::read_share_snapshot(positional), expected);

  // Works on a copy, so the valid object stays unchanged for the next case.
  const auto with = [&](std::string_view key, const json& value) {
    json changed = object;
    changed[std::string(key)] = value;
    return changed;
  };
  json without_rows = object;
  without_rows.erase("rows");
  struct Case {
    const char* name;
    json value;
    bool reads;
  };
  // The window must be an integer from 0 to 4294967295, the largest 32-bit unsigned value. 5.0 is
  // refused although it is whole, since it is parsed as a floating-point number. Empty texts and
  // an empty list of rows are accepted, but a missing or additional member or element is not.
  const std::vector<Case> snapshots = {
      {"eighth member", with("extra", 1), false},
      {"no rows", without_rows, false},
      {"window max", with("window", 4294967295ULL), true},
      {"window too large", with("window", 4294967296ULL), false},
      {"window negative", with("window", -1), false},
      {"window float", with("window", 5.0), false},
      {"synthetic as text", with("synthetic", "true"), false},
      {"rows empty", with("rows", json::array()), true},
      {"rows null", with("rows", nullptr), false},
      {"empty texts", with("symbol", ""), true},
      {"six elements", json::parse(R"(["etf_shares.v1","d","s",true,"u",5])"), false},
      {"eight elements", json::parse(R"(["etf_shares.v1","d","s",true,"u",5,[],1])"), false},
      {"a string", json("etf_shares.v1"), false},
      {"null", json(), false},
  };
  for (const Case& c : snapshots) EXPECT_EQ(tool_results::read_share_snapshot(c.value).has_value(), c.reads) << c.name;

  // Shares may use the full unsigned 64-bit range, up to 18446744073709551615. 1e3 is refused
  // although it equals 1000, because an exponent makes the parsed number floating-point.
  const std::vector<Case> observations = {
      {"zero", json::parse(R"({"date":"x","shares":0})"), true},
      {"u64 max", json::parse(R"({"date":"x","shares":18446744073709551615})"), true},
      {"negative", json::parse(R"({"date":"x","shares":-1})"), false},
      {"fraction", json::parse(R"({"date":"x","shares":1.5})"), false},
      {"exponent", json::parse(R"({"date":"x","shares":1e3})"), false},
      {"three elements", json::parse(R"(["x",1,2])"), false},
  };
  for (const Case& c : observations) {
    EXPECT_EQ(tool_results::read_share_observation(c.value).has_value(), c.reads) << c.name;
  }

  // The array form holds id, digest and byte count in that order. The count must be a number, not
  // a text with digits.
  const std::vector<Case> receipts = {
      {"object", json::parse(R"({"id":"a","sha256":"b","byte_count":1})"), true},
      {"array", json::parse(R"(["a","b",1])"), true},
      {"count as text", json::parse(R"({"id":"a","sha256":"b","byte_count":"1"})"), false},
      {"with schema", json::parse(R"({"id":"a","sha256":"b","byte_count":1,"schema":"s"})"), false},
      {"null", json(), false},
  };
  for (const Case& c : receipts) EXPECT_EQ(tool_results::read_artifact_receipt(c.value).has_value(), c.reads) << c.name;

  // Both snapshots hold the same two rows and differ only in their order, so equality has to
  // compare row by row.
  core::ShareSnapshot swapped = expected;
  swapped.rows = {{"2026-09-02", 2}, {"2026-09-01", 1}};
  core::ShareSnapshot in_order = expected;
  in_order.rows = {{"2026-09-01", 1}, {"2026-09-02", 2}};
  EXPECT_FALSE(tool_results::snapshots_equal(swapped, in_order));
}

}  // namespace
}  // namespace kestrova::runtime
