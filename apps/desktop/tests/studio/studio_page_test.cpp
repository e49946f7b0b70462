// The page bundles of build folders and the active build's page, over real
// files: the checks of the script and style sheet, the digest list, and the
// fall-back to the previous build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_runtime.hpp"
#include "studio/studio_server.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_build;

// Exactly 100 bytes, the shortest script that loads; 99 is refused below. The UTF-8 cases also
// rely on this length, since bytes appended to it start at index 100.
const std::string kScript = testing::script_of(100);
constexpr std::string_view kStyle = "#root{color:red}\n";

// Builds the digest list as compact JSON with lower-case hex. Passing text that differs from what
// is written to the folder gives a list that does not match its files.
std::string manifest_of(std::string_view script, std::string_view style) {
  return "{\"research.css\":\"" + base::sha256_hex(style) + "\",\"research.js\":\"" + base::sha256_hex(script) + "\"}";
}

// The parser's own message for `text`.
std::string parser_message(std::string_view text) {
  auto read = core::read_json_text<std::map<std::string, std::string>>(text);
  return read ? std::string("(parsed)") : read.error();
}

TEST(StudioPageBundle, TheScriptStyleAndDigestListAreChecked) {
  shell::testing::HostFolder folder;
  struct Case {
    std::string label;
    std::string script;
    std::string style;
    std::optional<std::string> manifest;  // none: the right digests
    std::optional<std::string> error;     // none: loads
  };
  const std::string frontend(kFrontEndInvalid), check(kBuildCheckFailed);
  // The same digest value with its letters raised, to show that digests are compared by exact
  // case. The cast is needed because toupper is undefined for a negative char.
  const std::string upper_js = [] {
    std::string digest = base::sha256_hex(kScript);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  const std::string right_css = base::sha256_hex(kStyle);
  const std::string number_manifest = "{\"research.css\":1,\"research.js\":\"" + base::sha256_hex(kScript) + "\"}";
  const std::string trailing_manifest = manifest_of(kScript, kStyle) + " x";
  // Where the list is left out, the digests fit the files, so the failure comes from the content.
  // A closing tag counts in mixed case and even without its ">". The UTF-8 texts follow from the
  // bytes: C3 needs a continuation byte and 28 is none, so one byte is bad at 100; E4 B8 is two
  // bytes of a three-byte character, so it is incomplete; F0 9F 98 is a good start of four bytes
  // broken by "x", so three bytes are bad at index 3, after "a{}".
  const std::vector<Case> cases{
      {"100 bytes of script", kScript, std::string(kStyle), std::nullopt, std::nullopt},
      {"white space around the list, and other entries",
       kScript, std::string(kStyle),
       " \n{\"index.html\":\"00\",\"research.css\":\"" + right_css + "\",\"research.js\":\"" + base::sha256_hex(kScript) +
           "\"}\n",
       std::nullopt},
      {"99 bytes of script", testing::script_of(99), std::string(kStyle), std::nullopt, frontend},
      {"an empty style sheet", kScript, "", std::nullopt, frontend},
      {"the script closes its element in upper case", kScript + "</SCRIPT>", std::string(kStyle), std::nullopt, frontend},
      {"the script closes its element in mixed case", kScript + "x='</sCrIpT '", std::string(kStyle), std::nullopt,
       frontend},
      {"the style sheet closes its element in mixed case", kScript, "a{}</sTyLe>", std::nullopt, frontend},
      {"the style sheet closes its element in lower case", kScript, "a{}</style", std::nullopt, frontend},
      {"no research.css entry", kScript, std::string(kStyle),
       "{\"research.js\":\"" + base::sha256_hex(kScript) + "\"}", check},
      {"a digest in upper case", kScript, std::string(kStyle),
       "{\"research.css\":\"" + right_css + "\",\"research.js\":\"" + upper_js + "\"}", check},
      {"a digest of other bytes", kScript, std::string(kStyle), manifest_of(kScript + " ", kStyle), check},
      {"a number as a value", kScript, std::string(kStyle), number_manifest, parser_message(number_manifest)},
      {"text after the list", kScript, std::string(kStyle), trailing_manifest, parser_message(trailing_manifest)},
      {"a script that is not UTF-8", kScript + "\xC3\x28", std::string(kStyle), std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 100"},
      {"a script that ends inside a character", kScript + "\xE4\xB8", std::string(kStyle), std::nullopt,
       "incomplete utf-8 byte sequence from index 100"},
      {"a style sheet with a bad third byte", kScript, "a{}\xF0\x9F\x98x", std::nullopt,
       "invalid utf-8 sequence of 3 bytes from index 3"},
  };
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // A folder of its own for each case, so no file of an earlier case can be picked up.
    const fs::path build = folder.root / ("build-" + std::to_string(index++));
    write_build(build, one.script, one.style, one.manifest);
    auto bundle = studio_server::load_page_bundle(build);
    if (one.error) {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error(), *one.error);
      continue;
    }
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ((*bundle)->script, one.script);
    EXPECT_EQ((*bundle)->style, one.style);
    // The prefix "sha256-" has 7 characters, and a 32-byte digest in base64 with padding has 44,
    // which makes 51.
    ASSERT_EQ((*bundle)->script_hash.size(), 7u + 44u);
    EXPECT_TRUE((*bundle)->script_hash.starts_with("sha256-"));
    // The assets alone, without a digest list, read the same.
    auto assets = studio_server::read_page_assets(build);
    ASSERT_TRUE(assets) << assets.error();
    EXPECT_EQ(assets->script_hash, (*bundle)->script_hash);
  }

  // Missing files answer the file reader's text.
  const fs::path bare = folder.root / "bare";
  fs::create_directories(bare);
  // Nothing is in the folder yet, and the failure reported is that of build.json: the digest list
  // is read before the script.
  auto without_list = studio_server::load_page_bundle(bare);
  ASSERT_FALSE(without_list);
  EXPECT_EQ(without_list.error(), core::project_files::read_source_file(bare, "build.json").error());
  std::ofstream(bare / "build.json") << manifest_of(kScript, kStyle);
  auto without_script = studio_server::load_page_bundle(bare);
  ASSERT_FALSE(without_script);
  EXPECT_EQ(without_script.error(), core::project_files::read_source_file(bare, "research.js").error());
}

// The active record exists twice, in context.active and in active.json. activate() sets both
// alike, and the tests check after a load whether both changed or both stayed.
class StudioActivePage : public ::testing::Test {
 protected:
  StudioActivePage() {
    context.paths = core::ResearchPaths::create(folder.root / "data", folder.root / "cache", folder.root / "logs");
    // state() is derived from context.paths, so the paths have to be set first.
    fs::create_directories(state());
  }
  fs::path state() const { return context.paths.research / "state"; }
  fs::path build(std::string_view name) const { return core::storage_paths::builds_dir(context.paths) / name; }
  // The file is written before the record is moved into the context, since the move empties
  // `active`. A failed write leaves the context as it was.
  void activate(core::Active active) {
    ASSERT_TRUE(core::write_json_atomically(state() / "active.json", active));
    context.active = std::move(active);
  }

  shell::testing::HostFolder folder;
  StudioWatchContext context;
};

TEST_F(StudioActivePage, TheActiveBuildServesAndAFailingOneFallsBackToThePrevious) {
  // 120 bytes instead of 100, so the script served tells which build it came from.
  const std::string old_script = testing::script_of(120);
  write_build(build("good"), kScript, kStyle);
  write_build(build("old"), old_script, kStyle);
  // The list is made for a script with one more byte, so this build passes the content rules and
  // fails on its digest. The "short" build below is the reverse: right digests, but 20 bytes of
  // script. Their different errors show whose failure is answered.
  write_build(build("tampered"), kScript, kStyle, manifest_of(kScript + "!", kStyle));
  write_build(build("short"), testing::script_of(20), kStyle);

  // The active build loads: nothing changes.
  activate(core::Active{"good", "src", "release", "old"});
  const std::string before = file_text(state() / "active.json");
  auto served = studio_runtime::load_active_page(context);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ((*served)->script, kScript);
  EXPECT_EQ(file_text(state() / "active.json"), before);

  // It fails without a previous build: its failure.
  activate(core::Active{"tampered", "src", "release", std::nullopt});
  auto alone = studio_runtime::load_active_page(context);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), kBuildCheckFailed);

  // It fails and the previous one loads: that one is active again.
  activate(core::Active{"tampered", "src", "release", "old"});
  auto fallen_back = studio_runtime::load_active_page(context);
  ASSERT_TRUE(fallen_back) << fallen_back.error();
  EXPECT_EQ((*fallen_back)->script, old_script);
  // The two builds trade places: "old" becomes active and "tampered" becomes the previous one. The
  // baseline stays, and the source is emptied instead of keeping "src".
  const core::Active expected{"old", "", "release", "tampered"};
  EXPECT_EQ(context.active, expected);
  auto stored = core::read_json_text<core::Active>(file_text(state() / "active.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, expected);

  // Both fail: the previous build's failure.
  activate(core::Active{"tampered", "src", "release", "short"});
  // "tampered" alone would answer kBuildCheckFailed, so kFrontEndInvalid can come from "short"
  // alone. A failed fall-back leaves the record in the context unchanged.
  auto both = studio_runtime::load_active_page(context);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), kFrontEndInvalid);
  EXPECT_EQ(context.active, (core::Active{"tampered", "src", "release", "short"}));

  // A build name that leaves the builds folder is refused.
  activate(core::Active{"../escape", "src", "release", std::nullopt});
  auto escaped = studio_runtime::load_active_page(context);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), core::project_files::kInvalidPathMessage);
}

TEST_F(StudioActivePage, AFallBackWhoseRecordCannotBeWrittenAnswersTheWriteFailure) {
  write_build(build("tampered"), kScript, kStyle, manifest_of(kScript + "!", kStyle));
  // This build loads, so the fall-back gets as far as writing the record.
  write_build(build("old"), kScript, kStyle);
  // Set directly and not through activate(), which would create the file whose place the folder
  // below has to take.
  context.active = core::Active{"tampered", "src", "release", "old"};
  // A folder where the record goes.
  fs::create_directories(state() / "active.json");
  auto failed = studio_runtime::load_active_page(context);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), kBuildCheckFailed);
  EXPECT_FALSE(failed.error().empty());
  // The context may take the new record only once it is on disk; otherwise memory would name "old"
  // while the next start reads something else.
  EXPECT_EQ(context.active, (core::Active{"tampered", "src", "release", "old"}));
}

}  // namespace
}  // namespace kestrova::desktop::studio
