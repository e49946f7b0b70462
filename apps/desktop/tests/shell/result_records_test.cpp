// The front end's small result records, byte for byte.

#include <gtest/gtest.h>

#include "commands/result_records.hpp"
#include "kestrova/runtime/models/model_probe.hpp"

namespace kestrova::desktop::commands {
namespace {

// Compares whole strings, since the order of the keys and the presence of nulls would be lost in a
// comparison of parsed values.
TEST(ResultRecords, EachIsWrittenWithItsKeysInOrderAndAbsentValuesAsNull) {
  using base::json::to_string;
  EXPECT_EQ(to_string(ResetState{true, false}), R"({"enabled":true,"reset_pending":false})");
  EXPECT_EQ(to_string(QuestionTarget{"t", "w", std::nullopt}), R"({"thread":"t","workspace":"w","question":null})");
  EXPECT_EQ(to_string(QuestionTarget{"t", "w", "q"}), R"({"thread":"t","workspace":"w","question":"q"})");
  EXPECT_EQ(to_string(ProgramChoice{"default", "系统默认应用"}), R"({"value":"default","label":"系统默认应用"})");

  const core::SourceReference source{"s", "directory", "/data", "id-1", "资料", std::nullopt};
  // Used again inside the saved file below, which embeds the whole source record and not just its
  // id.
  const std::string source_text =
      R"({"id":"s","kind":"directory","location":"/data","identity":"id-1","name":"资料","origin_run_id":null})";
  EXPECT_EQ(to_string(source), source_text);
  core::SavedSourceFile saved{source, "a.csv", "v-1", "ab", 12, "/saved/v-1.source", std::nullopt, false};
  EXPECT_EQ(to_string(saved), R"({"source":)" + source_text +
                                  R"(,"path":"a.csv","version":"v-1","sha256":"ab","size":12,)"
                                  R"("saved_path":"/saved/v-1.source","preview":null,"preview_truncated":false})");

  // source_reads names the source by its id.
  EXPECT_EQ(to_string(SourceFileAnswer{"s", "a.csv", "v-1", "ab", 12, "/saved/v-1.source", "x,y", true}),
            R"({"source":"s","path":"a.csv","version":"v-1","sha256":"ab","size":12,)"
            R"("saved_path":"/saved/v-1.source","preview":"x,y","preview_truncated":true})");

  // Only the id is set, so this also fixes the defaults of a new probe: the status testing and no
  // result.
  runtime::ModelTestStatus running;
  running.id = "x";
  EXPECT_EQ(to_string(running), R"({"id":"x","status":"testing","result":null})");

  OrderedEntriesState outline;
  outline.entries = {{"r1", 2, {}}};
  // The state is written by the same function under test, so this checks the members around it and
  // leaves the state's own layout open. An unset order is written as null, not left out.
  EXPECT_EQ(to_string(outline), R"({"state":)" + to_string(outline.state) +
                                    R"(,"entries":[{"id":"r1","version":2,"messages":[]}],"order":null})");
  outline.order = std::vector<std::string>{"r1"};
  // Once set, the order replaces the null at the end; the part before it was compared above.
  EXPECT_TRUE(to_string(outline).ends_with(R"("order":["r1"]})"));
}

}  // namespace
}  // namespace kestrova::desktop::commands
