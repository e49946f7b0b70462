// The project-state files: their indented form byte for byte, sets and file
// maps, strictness, and the journal's refusal of a path that is not UTF-8.

#include "records2_testing.hpp"
#include "test_database.hpp"

#include <kestrova/core/records/project_state.hpp>

#include <filesystem>
#include <string>

namespace kestrova::core {
namespace {

using base::json::to_indented_string;
using testing::read_failure;
using testing::read_ok;

// The expected text in the first test spells this id out again, so a change here has to be made
// there too.
constexpr std::string_view kThread = "0b5c7a52-3f0e-4c2b-9d7e-2a1f4e6b8c90";
constexpr std::string_view kProjectStateRun = "5d1e8f20-7a3b-4c6d-8e9f-0a1b2c3d4e5f";

TEST(Records2Session, OneRunIsEightLines) {
  // The initialisers are positional: thread, runs, active run, last activity. That is also the
  // order in which the keys are written.
  const Session session{std::string(kThread), {std::string(kProjectStateRun)}, std::nullopt, 1700000000000};
  const std::string text = to_indented_string(session);
  // The empty optional is written as null and not left out, and the text ends at the closing brace
  // with no newline after it. The comparison is byte for byte, so a changed indent or key order
  // fails here.
  EXPECT_EQ(text, "{\n"
                  "  \"thread\": \"0b5c7a52-3f0e-4c2b-9d7e-2a1f4e6b8c90\",\n"
                  "  \"runs\": [\n"
                  "    \"5d1e8f20-7a3b-4c6d-8e9f-0a1b2c3d4e5f\"\n"
                  "  ],\n"
                  "  \"active_run\": null,\n"
                  "  \"last_activity_ms\": 1700000000000\n"
                  "}");
  EXPECT_EQ(read_ok<Session>(text), session);
}

TEST(Records2Session, RunsAreASetAndActiveRunMayBeMissing) {
  // A repeated run is not an error: "b", "a", "b" collapses to the set {a, b} and is written back
  // sorted. The absent active_run reads as an empty optional and returns as null, so the text
  // written differs from the text read although the value is the same.
  const Session session = read_ok<Session>(R"({"thread":"t","runs":["b","a","b"],"last_activity_ms":0})");
  EXPECT_EQ(session.runs, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(session.active_run);
  EXPECT_EQ(base::json::to_string(session), R"({"thread":"t","runs":["a","b"],"active_run":null,"last_activity_ms":0})");
  // An empty set stays on one line as [] in the indented form, while a filled one puts each
  // element on its own line.
  EXPECT_EQ(to_indented_string(Session{"t", {}, "r", 1}),
            "{\n  \"thread\": \"t\",\n  \"runs\": [],\n  \"active_run\": \"r\",\n  \"last_activity_ms\": 1\n}");
}

TEST(Records2Review, AllOptionalKeysAreWrittenAsNull) {
  // The time is the largest unsigned 64-bit number. Passing it through a signed integer or a
  // double on the way would change it, and the written text below would no longer match.
  const Review review = read_ok<Review>(
      R"({"id":"i","kind":"official","thread":null,"run":null,"ours":"o","theirs":"t","candidate":null,"base":null,)"
      R"("release":null,"created_ms":18446744073709551615,"resolved":false,"compacted":false})");
  // The five optionals are joined with ||, so a single one that reads as filled makes this fail.
  EXPECT_FALSE(review.thread || review.run || review.candidate || review.base || review.release);
  EXPECT_EQ(to_indented_string(review), "{\n"
                                        "  \"id\": \"i\",\n"
                                        "  \"kind\": \"official\",\n"
                                        "  \"thread\": null,\n"
                                        "  \"run\": null,\n"
                                        "  \"ours\": \"o\",\n"
                                        "  \"theirs\": \"t\",\n"
                                        "  \"candidate\": null,\n"
                                        "  \"base\": null,\n"
                                        "  \"release\": null,\n"
                                        "  \"created_ms\": 18446744073709551615,\n"
                                        "  \"resolved\": false,\n"
                                        "  \"compacted\": false\n"
                                        "}");
  // The copy mixes filled and empty optionals: thread and candidate get values while run, base and
  // release stay null. One round trip therefore covers both forms.
  Review work = review;
  work.kind = "work";
  work.thread = std::string(kThread);
  work.candidate = "c";
  work.resolved = true;
  EXPECT_EQ(read_ok<Review>(to_indented_string(work)), work);
}

TEST(Records2ProjectState, ReaderRefusals) {
  // The object is left open after a comma, so each case adds the remaining keys and the closing
  // brace. The optional keys are absent here, which is allowed, so the fault a case adds is the
  // one reported.
  const std::string review_head = R"({"id":"i","kind":"work","ours":"o","theirs":"t",)";
  // Each pair holds an input and the exact message. A whole number out of range is an invalid
  // value (-1), while a fraction is an invalid type (1.5). A repeated key is refused even when
  // both values are equal. An array gets as far as a length check, so [] is reported by its length
  // and a string by its type.
  const std::pair<std::string, std::string> reviews[] = {
      {review_head + R"("created_ms":1,"resolved":false})", "missing field `compacted`"},
      {review_head + R"("created_ms":1,"resolved":false,"compacted":false,"note":"x"})",
       "unknown field `note`, expected one of `id`, `kind`, `thread`, `run`, `ours`, `theirs`, `candidate`, `base`, "
       "`release`, `created_ms`, `resolved`, `compacted`"},
      {review_head + R"("created_ms":-1,"resolved":false,"compacted":false})",
       "invalid value: integer `-1`, expected u64"},
      {review_head + R"("created_ms":1.5,"resolved":false,"compacted":false})",
       "invalid type: floating point `1.5`, expected u64"},
      {review_head + R"("created_ms":1,"resolved":false,"compacted":false,"thread":7})",
       "invalid type: integer `7`, expected a string"},
      {review_head + R"("created_ms":1,"resolved":null,"compacted":false})", "invalid type: null, expected a boolean"},
      {review_head + R"("created_ms":1,"created_ms":1,"resolved":false,"compacted":false})",
       "duplicate field `created_ms`"},
      {"[]", "invalid length 0, expected struct Review with 12 elements"},
      {"\"review\"", "invalid type: string \"review\", expected struct Review"},
  };
  for (const auto& [text, message] : reviews) EXPECT_EQ(read_failure<Review>(text), message) << text;

  // All required keys are present, so the extra key is the only thing left to refuse.
  EXPECT_EQ(read_failure<Session>(R"({"thread":"t","runs":["a"],"last_activity_ms":1,"x":1})"),
            "unknown field `x`, expected one of `thread`, `runs`, `active_run`, `last_activity_ms`");
  EXPECT_EQ(read_failure<Session>(R"({"thread":"t","runs":[1],"last_activity_ms":1})"),
            "invalid type: integer `1`, expected a string");
  // Null and absent give different messages: null is handed to the session's reader, which wants a
  // struct, while an absent key is reported as a missing field of the job.
  EXPECT_EQ(read_failure<Job>(R"({"session":null,"quarantined":false})"), "invalid type: null, expected struct Session");
  EXPECT_EQ(read_failure<Job>(R"({"quarantined":false})"), "missing field `session`");
  EXPECT_EQ(read_failure<Job>(R"({"session":{"thread":"t","runs":[],"last_activity_ms":1},"source":"x","quarantined":false})"),
            "invalid type: string \"x\", expected a map");
  // Strictness reaches into the nested record, and the message lists the session's own keys, not
  // those of the job.
  EXPECT_EQ(read_failure<Job>(R"({"session":{"thread":"t","runs":[],"last_activity_ms":1,"y":0},"quarantined":false})"),
            "unknown field `y`, expected one of `thread`, `runs`, `active_run`, `last_activity_ms`");
  // Both file maps must be present, even when there is nothing to put in them; an empty {} is
  // enough.
  EXPECT_EQ(read_failure<Journal>(R"({"source":"/p","before":"a","after":"b","before_files":{}})"),
            "missing field `after_files`");
  EXPECT_EQ(read_failure<Journal>(R"({"source":"/p","before":"a","after":"b","before_files":{"x":1},"after_files":{}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_failure<Journal>("3"), "invalid type: integer `3`, expected struct Journal");
}

TEST(Records2Job, FileMapsAndTheNestedSession) {
  // In a file map a repeated key is no error and the last value wins: b.txt is "1" first and "3"
  // later, so "3" stays. Repeated keys of a record are refused instead.
  const Job job = read_ok<Job>(
      R"({"quarantined":true,"recovery":"refs/recovery/x","source":{"b.txt":"1","a.txt":"2","b.txt":"3"},)"
      R"("session":{"thread":"t","runs":["r"],"active_run":"r","last_activity_ms":4}})");
  EXPECT_EQ(job.source, (StateFileMap{{"a.txt", "2"}, {"b.txt", "3"}}));
  EXPECT_EQ(to_indented_string(job), "{\n"
                                     "  \"session\": {\n"
                                     "    \"thread\": \"t\",\n"
                                     "    \"runs\": [\n"
                                     "      \"r\"\n"
                                     "    ],\n"
                                     "    \"active_run\": \"r\",\n"
                                     "    \"last_activity_ms\": 4\n"
                                     "  },\n"
                                     "  \"source\": {\n"
                                     "    \"a.txt\": \"2\",\n"
                                     "    \"b.txt\": \"3\"\n"
                                     "  },\n"
                                     "  \"recovery\": \"refs/recovery/x\",\n"
                                     "  \"quarantined\": true\n"
                                     "}");

  const Job empty = read_ok<Job>(R"({"session":{"thread":"t","runs":[],"last_activity_ms":0},"source":{},"quarantined":false})");
  // This has to be an assertion that ends the test, because the next line dereferences the
  // optional.
  ASSERT_TRUE(empty.source.has_value());
  EXPECT_TRUE(empty.source->empty());
  // The newlines around the fragment pin both keys to whole, neighbouring lines at the outer
  // level.
  EXPECT_NE(to_indented_string(empty).find("\n  \"source\": {},\n  \"recovery\": null,\n"), std::string::npos);
  const Job none = read_ok<Job>(R"({"session":{"thread":"t","runs":[],"last_activity_ms":0},"source":null,"quarantined":false})");
  EXPECT_FALSE(none.source.has_value());
  // An empty source map and no source at all are different states, and equality has to keep them
  // apart.
  EXPECT_NE(empty, none);
}

TEST(Records2Journal, NextActiveIsAFreeValueAndUnknownKeysAreDropped) {
  // Unlike a session or a review, a journal skips a key it does not know, here "note".
  const Journal journal = read_ok<Journal>(
      R"({"note":"skipped","source":"/工程/p","before":"a","after":"b","before_files":{},)"
      R"("after_files":{"x":"d"},"next_active":{"b":[1,1.5],"a":null}})");
  std::string out;
  ASSERT_TRUE(write_journal(out, journal).has_value());
  EXPECT_EQ(out, "{\n"
                 "  \"source\": \"/工程/p\",\n"
                 "  \"before\": \"a\",\n"
                 "  \"after\": \"b\",\n"
                 "  \"before_files\": {},\n"
                 "  \"after_files\": {\n"
                 "    \"x\": \"d\"\n"
                 "  },\n"
                 "  \"next_active\": {\n"
                 "    \"a\": null,\n"
                 "    \"b\": [\n"
                 "      1,\n"
                 "      1.5\n"
                 "    ]\n"
                 "  }\n"
                 "}");
  // The dropped key does not disturb the round trip, since it was already gone from the value that
  // was written.
  EXPECT_EQ(read_ok<Journal>(out), journal);

  Journal changed = journal;
  (*changed.next_active)["b"][0] = 1.0;  // the same number as a float
  // The JSON library's own comparison takes 1 and 1.0 as equal, so the journal's comparison has to
  // look at the kind of number as well.
  EXPECT_NE(changed, journal);

  // An absent next_active and a null one both read as no value, and both are written as null.
  for (const char* missing : {R"({"source":"s","before":"a","after":"b","before_files":{},"after_files":{}})",
                              R"({"source":"s","before":"a","after":"b","before_files":{},"after_files":{},"next_active":null})"}) {
    const Journal plain = read_ok<Journal>(missing);
    EXPECT_FALSE(plain.next_active.has_value());
    EXPECT_TRUE(to_indented_string(plain).ends_with("\n  \"next_active\": null\n}"));
  }
}

TEST(Records2Journal, PathThatIsNotUtf8IsNotWritten) {
  Journal journal;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  journal.source = "/p/\xff\xfe";
  // The output starts out filled so that a refusal halfway through writing would show: the text
  // must be untouched afterwards, with nothing appended or cleared.
  std::string out = "kept";
  auto written = write_journal(out, journal);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");

  // Through the state files' own writer: no file is produced.
  testing::TempDir dir;
  const std::filesystem::path target = dir.path() / "git-activation.json";
  auto stored = write_json_atomically(target, journal);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(target));
  // Looking only for the target would miss a temporary file left under another name, so the whole
  // directory has to be empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Only the path changes, which shows that the refusal came from it and not from the other
  // fields, still at their defaults.
  journal.source = "/p/ok";
  ASSERT_TRUE(write_json_atomically(target, journal).has_value());
  EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kestrova::core
