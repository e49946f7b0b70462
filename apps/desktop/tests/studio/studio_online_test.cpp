// The online state as read: reconciled with the active release, the
// selection and the retention state over real release folders; the progress
// written back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_online.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;

// Tests start with one installed release, 1.3.0, which active.json names as its baseline, so
// read_online_state has something to reconcile with. They then plant state files under
// research/state and read the result back through read().
class StudioOnlineState : public ::testing::Test {
 protected:
  StudioOnlineState() {
    paths = core::ResearchPaths::create(folder.root / "data", folder.root / "cache", folder.root / "logs");
    fs::create_directories(paths.research / "state");
    // The release is stored first because active.json needs the id that store() answers.
    active = store(pack("1.3.0"));
    write("active.json", "{\"build\": \"b\", \"source\": \"\", \"baseline\": \"" + active + "\"}");
  }
  PackedRelease pack(const std::string& version) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = version;
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }
  // Stores the release under releases/ and answers its id.
  std::string store(const PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    EXPECT_TRUE(manifest) << manifest.error();
    EXPECT_TRUE(studio_activation::install_release(paths, release.folder, *manifest));
    return release.id;
  }
  // Writes raw text, so a test can plant JSON that a serializer would refuse to produce. The
  // stream is a temporary and closes at the end of the statement, so the file is complete before
  // the next read.
  void write(std::string_view name, std::string_view text) {
    std::ofstream(paths.research / "state" / name, std::ios::binary | std::ios::trunc) << text;
  }
  OnlineStatus read() {
    auto status = studio_online::read_online_state(paths);
    EXPECT_TRUE(status) << status.error();
    // A failed read is reported above and answered with a default status, because an ASSERT_ macro
    // cannot return from a function that has a result.
    return status.value_or(OnlineStatus{});
  }

  shell::testing::HostFolder folder;
  core::ResearchPaths paths;
  // Must stay declared after `folder`: members are built in declaration order, and this
  // initializer uses folder.root.
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
  std::string active;
};

TEST_F(StudioOnlineState, TheStoredStateFollowsTheActiveReleaseAndTheSelection) {
  // No file: the default record for the active release.
  OnlineStatus fresh = read();
  EXPECT_EQ(fresh.current, "1.3.0");
  EXPECT_FALSE(fresh.checked);
  EXPECT_EQ(fresh.attempted_at, 0u);

  // A check made for an older version is stale.
  OnlineStatus stored;
  // This version differs from the active 1.3.0, which is what makes the record stale. The fields
  // of the check are then reset, while progress and maintenance_error survive.
  stored.current = "1.2.0";
  stored.available = "1.3.0";
  stored.checked = true;
  stored.checked_at = 5;
  stored.attempted_at = 4;
  stored.phase = "checking";
  stored.error = "old";
  stored.progress = 40;
  stored.maintenance_error = "kept";
  ASSERT_TRUE(core::write_json_atomically(paths.research / "state" / "online.json", stored));
  OnlineStatus stale = read();
  EXPECT_EQ(stale.current, "1.3.0");
  EXPECT_FALSE(stale.available);
  EXPECT_FALSE(stale.checked);
  EXPECT_FALSE(stale.checked_at);
  EXPECT_EQ(stale.attempted_at, 0u);
  EXPECT_EQ(stale.phase, "");
  EXPECT_FALSE(stale.error);
  EXPECT_EQ(stale.progress, 40);
  EXPECT_EQ(stale.maintenance_error, "kept");  // no retention.json

  // A newer selection is requested; one equal to the active release is not.
  const std::string newer = store(pack("1.4.0"));
  // The selection file is a bare JSON string, hence the quotes around the id.
  write("selected-release.json", "\"" + newer + "\"");
  EXPECT_TRUE(read().requested);
  write("selected-release.json", "\"" + active + "\"");
  EXPECT_FALSE(read().requested);
}

TEST_F(StudioOnlineState, TheRetentionFailureIsTakenWhenItIsATextAndADamagedStateGoesAside) {
  struct Case {
    std::string file;
    std::optional<std::string> expected;
  };
  for (const Case& one : std::vector<Case>{{"{\"error\": 5}", std::nullopt},
                                           {"{\"error\": \"磁盘已满\"}", "磁盘已满"},
                                           {"[1]", std::nullopt}}) {
    SCOPED_TRACE(one.file);
    write("retention.json", one.file);
    EXPECT_EQ(read().maintenance_error, one.expected);
  }
  // A retention state that does not parse says nothing: the stored text stays.
  write("online.json", "{\"maintenance_error\": \"kept\"}");
  // Unlike `[1]` above, which parses but holds no error text, a lone brace cannot be parsed at
  // all.
  write("retention.json", "{");
  EXPECT_EQ(read().maintenance_error, "kept");
  fs::remove(paths.research / "state" / "retention.json");

  // A damaged online state goes aside, kept as it was, and the state starts
  // again from the defaults.
  const fs::path state = paths.research / "state";
  // In turn: a number where a text belongs, a progress out of range, a repeated key, and a text
  // cut short.
  for (const std::string damaged : {"{\"current\": 1}", "{\"progress\": 300}", "{\"phase\": \"\", \"phase\": \"\"}", "{"}) {
    SCOPED_TRACE(damaged);
    write("online.json", damaged);
    const OnlineStatus status = read();
    EXPECT_EQ(status.current, "1.3.0");
    EXPECT_EQ(status.progress, std::nullopt);
    // The file is moved, not copied, and the read puts no new one in its place.
    EXPECT_FALSE(fs::exists(state / "online.json"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state)) {
      // The test does not know the rest of the name, so it searches by prefix.
      if (entry.path().filename().string().starts_with("online.json.invalid-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::file_text(aside.front()), damaged);
    // Cleared so that the next case finds exactly one such file again.
    fs::remove(aside.front());
  }
}

TEST_F(StudioOnlineState, ProgressIsWrittenIntoTheReconciledState) {
  // No online.json exists yet, so the active release has to supply `current`.
  studio_online::record_progress(paths, 37);
  auto text = testing::file_text(paths.research / "state" / "online.json");
  auto stored = core::read_json_text<OnlineStatus>(text);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->progress, 37);
  EXPECT_EQ(stored->current, "1.3.0");
  // The raw text is compared because a parsed record cannot show key order or the two-space
  // indent.
  EXPECT_TRUE(text.starts_with("{\n  \"current\": \"1.3.0\",\n  \"preview\": false,\n  \"phase\": \"\",\n  \"progress\": 37,"))
      << text;
}

}  // namespace
}  // namespace kestrova::desktop::studio
