/*
 * Checks how the market records are read from JSON and written back, comparing against exact
 * texts. The input is mostly put together from the shared pieces at the top, so that a case
 * differs from an acceptable record in one detail. A table of accepted and refused texts goes
 * through `reads` first; the tests after it read whole records and compare the bytes that come
 * out. The last two cover the service status, which is only written here, and the preview mode,
 * which is only read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime {
namespace {

// Keeps only whether the read succeeded and drops the record and the error. Each instantiation has
// the same signature, which lets one table mix cases for different record types.
template <class T>
bool reads(std::string_view text) {
  return data_records::read<T>(text).has_value();
}

// `levels` nested arrays around a 0: "[[[0]]]" is 3 levels.
std::string nested(std::size_t levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

constexpr std::string_view kRange = R"({"start":"2024-01-01","end":"2024-12-31"})";
// Leaves out `dates`, `published_dates` and `snapshot_at`, which a view may omit and which come
// back as null when it is written. The spelling of the last member matters: `view_with_size`
// searches for it literally.
const std::string kView = std::string(R"({"dataset_id":"d","name":"n","date_mode":"daily","limitations":[],)") +
                          R"("warnings":[],"dependencies":[],"size_bytes":1})";
const std::string kDigest(64, 'a');

// The spec goes in as raw JSON text, so a caller can pass null, arrays or an object. It sits
// inside three open levels: the plan object, its `datasets` array and the dataset object.
std::string plan_with_spec(std::string_view spec) {
  return R"({"request":{"release_id":"r","dataset_ids":["d"],"dates":)" + std::string(kRange) +
         R"(},"datasets":[{"view":)" + kView + R"(,"manifest_sha256":"m","spec":)" + std::string(spec) +
         R"(,"files":[]}]})";
}

// Swaps the number at the end of `kView` for any text. The 14 characters replaced are
// `"size_bytes":1`: 12 for the quoted key, one for the colon, one for the digit; the closing brace
// stays. With "-1" the view ends in `"size_bytes":-1}`. If `kView` no longer held that exact
// spelling, `find` would return npos and `replace` would throw.
std::string view_with_size(std::string_view size) {
  std::string view = kView;
  view.replace(view.find("\"size_bytes\":1"), 14, "\"size_bytes\":" + std::string(size));
  return view;
}

// The rules pinned here: keys match by exact case and may not repeat, unknown keys are skipped,
// and a record may also be an array with exactly one element per member. A nullable member such as
// `expires_at` may be missing, but `spec` must be present even when it is null. Sizes must be
// plain unsigned 64-bit integers, so "1.0" and "-0" are refused along with "-1". After the record
// only whitespace may follow.
TEST(MarketRecords, ReadOrRefuseEveryEdge) {
  struct Case {
    const char* what;
    // Type-erased, because the rows read different record types; `what` is the text a failing row
    // prints.
    std::function<bool(std::string_view)> read;
    std::string text;
    bool accepted;
  };
  // Complete except for `expires_at`, so it is a case of its own and also serves as the valid
  // `access` member of the catalog cases. A catalog refusal therefore comes from the catalog's own
  // detail.
  const std::string access = R"({"tier":"paid","dates":)" + std::string(kRange) + R"(,"minute_available":true})";
  // The two depth rules differ. A skipped value may be 1000 levels deep, while a value that is
  // kept, as in `spec`, counts towards a limit of 127: 3 outer levels plus 124 arrays pass, and 3
  // plus 125 do not. In the positional views the array length decides: ten elements fill the ten
  // members, and dropping one null leaves nine, which is refused rather than shifted.
  const Case cases[] = {
      {"access without expires_at", reads<DataAccess>, access, true},
      {"access with expires_at null", reads<DataAccess>,
       R"({"tier":"paid","dates":)" + std::string(kRange) + R"(,"expires_at":null,"minute_available":true})", true},
      {"a repeated tier", reads<DataAccess>,
       R"({"tier":"paid","tier":"free","dates":)" + std::string(kRange) + R"(,"minute_available":true})", false},
      {"Tier is not tier", reads<DataAccess>,
       R"({"Tier":"paid","dates":)" + std::string(kRange) + R"(,"minute_available":true})", false},
      {"minute_available as 1", reads<DataAccess>,
       R"({"tier":"paid","dates":)" + std::string(kRange) + R"(,"minute_available":1})", false},
      {"a view without limitations", reads<DatasetView>,
       R"({"dataset_id":"d","name":"n","date_mode":"daily","warnings":[],"dependencies":[],"size_bytes":1})", false},
      {"size 0", reads<DatasetView>, view_with_size("0"), true},
      {"size 2^64-1", reads<DatasetView>, view_with_size("18446744073709551615"), true},
      {"size 2^64", reads<DatasetView>, view_with_size("18446744073709551616"), false},
      {"size -1", reads<DatasetView>, view_with_size("-1"), false},
      {"size -0", reads<DatasetView>, view_with_size("-0"), false},
      {"size 1.5", reads<DatasetView>, view_with_size("1.5"), false},
      {"size 1.0", reads<DatasetView>, view_with_size("1.0"), false},
      {"size 1e3", reads<DatasetView>, view_with_size("1e3"), false},
      {"size \"5\"", reads<DatasetView>, view_with_size("\"5\""), false},
      {"an unknown key with nested values", reads<DataRange>,
       R"({"start":"a","x":{"y":[1,{"z":[null,true]}],"w":{}},"end":"b"})", true},
      {"an unknown key holding 1000 levels", reads<DataRange>,
       R"({"start":"a","deep":)" + nested(1000) + R"(,"end":"b"})", true},
      {"a range of two texts", reads<DataRange>, R"(["a","b"])", true},
      {"a range of one text", reads<DataRange>, R"(["a"])", false},
      {"a range of three texts", reads<DataRange>, R"(["a","b","c"])", false},
      {"a range as a string", reads<DataRange>, R"("a")", false},
      {"a positional view of ten", reads<DatasetView>, R"(["d","n","daily",null,null,null,[],[],[],7])", true},
      {"a positional view of nine", reads<DatasetView>, R"(["d","n","daily",null,null,[],[],[],7])", false},
      {"a plan whose spec is null", reads<DataPlan>, plan_with_spec("null"), true},
      {"a plan without spec", reads<DataPlan>,
       R"({"request":{"release_id":"r","dataset_ids":[],"dates":)" + std::string(kRange) +
           R"(},"datasets":[{"view":)" + kView + R"(,"manifest_sha256":"m","files":[]}]})",
       false},
      // The plan is levels 1-3 (plan, datasets, dataset plan); the `spec` field's
      // arrays make up the rest.
      {"127 levels with a nested spec value", reads<DataPlan>, plan_with_spec(nested(124)), true},
      {"128 levels with a nested spec value", reads<DataPlan>, plan_with_spec(nested(125)), false},
      {"a catalog with a second value after it", reads<DataCatalog>,
       R"({"release_id":"r","access":)" + access + R"(,"datasets":[]} {})", false},
      {"a catalog followed by line breaks", reads<DataCatalog>,
       R"({"release_id":"r","access":)" + access + "," + R"("datasets":[]})" + "\r\n\n", true},
      {"a release id of 5", reads<DataCatalog>, R"({"release_id":5,"access":)" + access + R"(,"datasets":[]})",
       false},
      {"downloads with no objects", reads<DataDownloads>, R"({"objects":[]})", true},
      {"downloads without objects", reads<DataDownloads>, R"({})", false},
      {"a text that is not UTF-8", reads<DataDownload>, "{\"sha256\":\"\xff\",\"url\":\"u\"}", false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.accepted) << c.what;
  }
}

TEST(MarketRecords, WrittenBackWithEveryMemberInOrder) {
  // The keys arrive in reverse order, the range arrives as an array and `expires_at` is missing.
  // The output still has the fixed member order, a range with named ends and an explicit null.
  auto access = data_records::read<DataAccess>(R"({"minute_available":false,"dates":["a","b"],"tier":"free"})");
  ASSERT_TRUE(access.has_value()) << access.error();
  EXPECT_EQ(data_records::compact(*access),
            R"({"tier":"free","dates":{"start":"a","end":"b"},"expires_at":null,"minute_available":false})");

  // Positions count from 0: element 4 is `published_dates`, element 7 is `warnings` and element 9
  // is the size. Two neighbouring members swapped in the reader would show up in the named output
  // below.
  auto view = data_records::read<DatasetView>(R"(["d","n","daily",null,["a","b"],null,[],["w"],[],7])");
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(data_records::compact(*view),
            R"({"dataset_id":"d","name":"n","date_mode":"daily","dates":null,"published_dates":{"start":"a",)"
            R"("end":"b"},"snapshot_at":null,"limitations":[],"warnings":["w"],"dependencies":[],"size_bytes":7})");

  // Already in the written form, so reading and writing must give back the same text.
  const std::string empty_plan = R"({"request":{"release_id":"r","dataset_ids":[],"dates":{"start":"a","end":"b"}},)"
                                 R"("datasets":[]})";
  auto plan = data_records::read<DataPlan>(empty_plan);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(data_records::compact(*plan), empty_plan);
}

TEST(MarketRecords, ThePlansCompactTextIsByteExact) {
  // The spec's keys arrive "b" then "a" and one text holds U+001F.
  const std::string text = R"({"datasets":[{"files":[{"size_bytes":3,"sha256":"s","partition":"p\u001f"}],)"
                           R"("spec":{"b":[1,-2,"\u001f"],"a":{"z":null,"\"q\\":true}},"manifest_sha256":"m",)"
                           R"("view":)" + kView + R"(}],"request":["r",["d"],["a","b"]]})";
  auto plan = data_records::read<DataPlan>(text);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string expected =
      R"({"request":{"release_id":"r","dataset_ids":["d"],"dates":{"start":"a","end":"b"}},"datasets":[{"view":)"
      R"({"dataset_id":"d","name":"n","date_mode":"daily","dates":null,"published_dates":null,"snapshot_at":null,)"
      R"("limitations":[],"warnings":[],"dependencies":[],"size_bytes":1},"manifest_sha256":"m","spec":{"a":)"
      R"({"\"q\\":true,"z":null},"b":[1,-2,"\u001f"]},"files":[{"sha256":"s","size_bytes":3,"partition":"p\u001f",)"
      R"("dates":null}]}]})";
  EXPECT_EQ(data_records::compact(*plan), expected);
  // Written again from its own text: the same bytes.
  EXPECT_EQ(data_records::compact(*data_records::read<DataPlan>(expected)), expected);
  // The stream writer has to produce the same bytes as `compact`, since either may be used for the
  // same plan.
  std::ostringstream stream;
  EXPECT_TRUE(data_records::write_stream(stream, *plan));
  EXPECT_EQ(stream.str(), expected);
  // The free value lists members in key order.
  EXPECT_EQ(base::json::to_string(data_records::to_value(plan->request)),
            R"({"dataset_ids":["d"],"dates":{"end":"b","start":"a"},"release_id":"r"})");
}

TEST(MarketRecords, TheStatusIsWrittenInItsOrderWithNulls) {
  DataServiceStatus status;
  // A default status writes each member, with null for an unset one, so a reader of the text can
  // rely on the keys being there.
  EXPECT_EQ(*status_text(status),
            R"({"initial_ready":false,"phase":"idle","location":null,"local_daily_date":null,)"
            R"("subscription_preview":"actual","preview_available":false,"auto_sync":false,"catalog":null,)"
            R"("installed":[],"running":false,"completed_bytes":0,"total_bytes":0,"error":null})");
  status.phase = DataServicePhase::verifying;
  status.location = "/data/market";
  status.subscription_preview = SubscriptionPreview::subscribed;
  status.completed_bytes = 5;
  // The largest unsigned 64-bit value must appear with all its digits; a detour through a double
  // would round it to 2^64.
  status.total_bytes = 18446744073709551615u;
  status.error = "e";
  EXPECT_EQ(*status_text(status),
            R"({"initial_ready":false,"phase":"verifying","location":"/data/market","local_daily_date":null,)"
            R"("subscription_preview":"subscribed","preview_available":false,"auto_sync":false,"catalog":null,)"
            R"("installed":[],"running":false,"completed_bytes":5,"total_bytes":18446744073709551615,"error":"e"})");
  // The byte 0xff cannot occur in UTF-8. The writer reports an error instead of emitting a damaged
  // or shortened text.
  status.location = std::filesystem::path("/data/\xff");
  EXPECT_FALSE(status_text(status).has_value()) << "a location that is not Unicode text";
}

TEST(MarketRecords, SubscriptionPreviewReadsOnlyItsThreeTexts) {
  EXPECT_EQ(*read_subscription_preview("free"), SubscriptionPreview::free);
  EXPECT_EQ(*read_subscription_preview("subscribed"), SubscriptionPreview::subscribed);
  // Near misses: different case, a trailing space, nothing at all and a trailing line break. The
  // text is neither trimmed nor case-folded, and the error must list the accepted values.
  for (const char* text : {"Free", "free ", "", "actual\n"}) {
    auto mode = read_subscription_preview(text);
    ASSERT_FALSE(mode.has_value()) << text;
    EXPECT_NE(mode.error().find("`actual`, `free`, `subscribed`"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::runtime
