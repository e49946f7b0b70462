// The compiled-in format manifest and its classification of names.

#include <gtest/gtest.h>

#include "files/file_formats.hpp"

namespace kestrova::desktop::file_formats {
namespace {

// Checks, through a table of paths and a set of fixed totals, how names are sorted into text and
// previewable and what the format manifest holds, so adding or dropping a text format means
// updating the totals as well.
TEST(FileFormats, NamesAreClassifiedByTheirLastPartAndWholeName) {
  struct Case {
    const char* path;
    bool text;
    bool previewable;
  };
  // Letter case is ignored, and a bare "json" passes just as "DATA.JSON" does, while "photo" does
  // not. A listed whole name does not match as a prefix: "Dockerfile" passes, "Dockerfile.dev"
  // fails.
  const Case cases[] = {
      {"notes.TXT", true, true},        {"Report.Md", true, true},         {"DATA.JSON", true, true},
      {"README", true, true},           {"Makefile", true, true},          {"LICENSE", true, true},
      {"Dockerfile", true, true},       {"README.md", true, true},         {"Dockerfile.dev", false, false},
      {".gitignore", true, true},       {".gitattributes", true, true},    {".editorconfig", true, true},
      {".env", true, true},             {".bashrc", false, false},         {"archive.tar.gz", false, false},
      {"report.", false, false},        {"json", true, true},              {"log", true, true},
      {"photo.JPG", false, true},       {"chart.webp", false, true},       {"prices.parquet", false, true},
      {"data.csv", true, true},         {"icon.svg", true, true},          {".png", false, false},
      {"photo", false, false},          {"movie.mp4", false, false},       {"book.pdf", false, false},
      {"/", false, false},              {"/work/..", false, false},        {"/work/out/ÉTUDE.CSV", true, true},
      {"/work/out/run.PS1", true, true}, {"dir/table.TSV", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_text(c.path), c.text) << c.path;
    EXPECT_EQ(is_previewable(c.path), c.previewable) << c.path;
  }
}

TEST(FileFormats, TheManifestAndThePickerList) {
  EXPECT_EQ(manifest_text().size(), 780u);
  EXPECT_EQ(manifest_text().back(), '\n');
  EXPECT_EQ(formats().text.size(), 52u);
  EXPECT_EQ(formats().names.size(), 4u);
  const auto extensions = preview_extensions();
  ASSERT_EQ(extensions.size(), 61u);
  EXPECT_EQ(extensions.front(), "txt");
  EXPECT_EQ(extensions.back(), "parquet");
  // Both svg entries count towards the 61, so removing duplicates would break the size check here
  // and the picker filter's count in the path command tests.
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "svg"), 2);
}

}  // namespace
}  // namespace kestrova::desktop::file_formats
