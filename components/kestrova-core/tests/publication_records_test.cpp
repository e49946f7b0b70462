// The JSON forms of publication references and of archive records as the
// research service sends them and the front end receives them.

#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/core/archive_records.hpp"
#include "kestrova/core/records/publication_ref.hpp"

namespace kestrova::core {
namespace {

// The object form takes its keys in any order, while the array form is positional: kind, id,
// version. The kind may be a string or an object with the kind as its one key and null as its
// value, so {"study":null} reads as study. Empty id and version strings pass, since reading checks
// the shape and not the content.
TEST(PublicationRefJson, ReadsItsThreeShapesAndWritesKindIdVersion) {
  struct Case {
    std::string text;
    PublicationRef expected;
  } cases[] = {
      {R"({"kind":"run","id":"r1","version":"3"})", {PublicationKind::run, "r1", "3"}},
      {R"({"version":"3","id":"r1","kind":"run"})", {PublicationKind::run, "r1", "3"}},
      {R"(["strategy","s1","2"])", {PublicationKind::strategy, "s1", "2"}},
      {R"({"kind":{"study":null},"id":"m","version":"1"})", {PublicationKind::study, "m", "1"}},
      {R"({"kind":"series","id":"","version":""})", {PublicationKind::series, "", ""}},
  };
  for (const auto& c : cases) {
    auto read = base::json::read<PublicationRef>(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failed read
    // holds no record.
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Writing has one form, the object with its keys in the order kind, id, version. The text is
  // compared as a whole, so a change of key order fails here.
  EXPECT_EQ(base::json::to_string(PublicationRef{PublicationKind::run, "r1", "3"}),
            R"({"kind":"run","id":"r1","version":"3"})");
}

TEST(PublicationRefJson, RefusesEveryOtherShape) {
  const char* refused[] = {
      R"({"kind":"run","id":"r1"})",                              // no version
      R"({"kind":"run","id":"r1","version":"3","extra":1})",      // a fourth key
      R"({"kind":"run","kind":"study","id":"r1","version":"3"})",  // kind twice
      R"({"kind":"Run","id":"r1","version":"3"})",                // the comparison is exact
      R"({"kind":"report","id":"r1","version":"3"})",
      R"({"kind":"run","id":"r1","version":3})",                  // a numeric version
      R"(["strategy","s1"])",                                     // two elements
      R"(["strategy","s1","2","x"])",                             // four
      R"({"kind":{"study":null,"run":null},"id":"m","version":"1"})",
      R"({"kind":{"study":1},"id":"m","version":"1"})",
      R"("run")",
  };
  // A read either gives a complete record or an error. A missing, extra or repeated part is never
  // filled in or dropped.
  for (const char* text : refused) EXPECT_FALSE(base::json::read<PublicationRef>(text)) << text;
  // The refusal of an unknown kind names the four.
  auto unknown = base::json::read<PublicationRef>(R"({"kind":"Run","id":"r1","version":"3"})");
  ASSERT_FALSE(unknown);
  for (const char* kind : {"study", "strategy", "run", "series"}) {
    // Each name is searched for separately, so the wording and the order of the names in the
    // message may change.
    EXPECT_NE(unknown.error().message.find(kind), std::string::npos) << unknown.error().message;
  }
}

// An object may have unknown keys, such as "extra", and its keys in any order; a missing "error"
// reads as none. An array has no names to go by, so it needs all nine values in the order of the
// record's fields, with null for an absent one. The time may be negative.
TEST(ArchiveRecordJson, ReadsObjectsLooselyAndArraysOfAllNineValues) {
  const ArchiveRecord publication{"p1", "w1", "study", PublicationRef{PublicationKind::study, "s", "2"},
                                  "摘要", "研究", 300, false, std::nullopt};
  struct Case {
    std::string text;
    ArchiveRecord expected;
  } cases[] = {
      {R"({"title":"研究","id":"p1","kind":"study","workspace_id":"w1","summary":"摘要","archived_at":300,)"
       R"("deleting":false,"reference":{"kind":"study","id":"s","version":"2"},"extra":[1]})",
       publication},
      {R"(["p1","w1","study",["study","s","2"],"摘要","研究",300,false,null])", publication},
      // No reference: a thread's entry as far as deleting goes.
      {R"({"id":"p2","workspace_id":"w","kind":"study","reference":null,"summary":"","title":"t",)"
       R"("archived_at":-5,"deleting":true,"error":"失败"})",
       ArchiveRecord{"p2", "w", "study", std::nullopt, "", "t", -5, true, std::string("失败")}},
  };
  for (const auto& c : cases) {
    auto read = base::json::read<ArchiveRecord>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Leniency towards unknown keys does not reach the known ones: a missing summary, a repeated id,
  // a 1 for a boolean or a fractional time is refused. In the last text the reference lacks its
  // version, and that refuses the whole record.
  const char* refused[] = {
      R"(["p1","w1","study",null,"","t",1,false])",             // eight values
      R"(["p1","w1","study",null,"","t",1,false,null,null])",   // ten
      R"({"id":"p","workspace_id":"w","kind":"k","title":"t","archived_at":1,"deleting":false})",  // no summary
      R"({"id":"p","workspace_id":"w","kind":"k","summary":"","title":"t","archived_at":1,"deleting":1})",
      R"({"id":"p","id":"q","workspace_id":"w","kind":"k","summary":"","title":"t","archived_at":1,"deleting":false})",
      R"({"id":"p","workspace_id":"w","kind":"k","summary":"","title":"t","archived_at":1.5,"deleting":false})",
      R"({"id":"p","workspace_id":"w","kind":"k","summary":"","title":"t","archived_at":1,"deleting":false,)"
      R"("reference":{"kind":"run","id":"r"}})",
  };
  for (const char* text : refused) EXPECT_FALSE(base::json::read<ArchiveRecord>(text)) << text;
}

}  // namespace
}  // namespace kestrova::core
