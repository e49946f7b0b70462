/*
 * Checks two readers of JSON on disk: the gate that accepts or refuses a project by its manifest,
 * and the scan that collects the builds, releases and cache or log paths which the state files
 * refer to. Each test writes its files below the temporary root of StorageTest, calls the reader
 * and checks the answer or the error text. The scan tests share one set of paths and put their
 * state files below its state folder. A release has to be allocated through release_dir before a
 * scan can report it, since a digest of the right length is not enough.
 */
#include "kestrova/core/storage/release_state.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::testing {
namespace {

using release_state::ReferenceSet;

class ProjectManifestTest : public StorageTest {
 protected:
  // The base SetUp goes first because it creates root_. The five files let a manifest test fail on
  // the manifest itself and not on a missing companion file.
  void SetUp() override {
    StorageTest::SetUp();
    for (const char* name : {"frontend/package.json", "frontend/package-lock.json", "frontend/vite.desktop.config.ts",
                             "backend/pyproject.toml", "backend/uv.lock"}) {
      write_file(root_ / name, "{}");
    }
  }
};

// Both numbers must be written as integers: 2.0 and 2e0 equal 2 in value and are still refused, as
// is the string "2". An extra key such as "name" does no harm. A missing key, or an array in place
// of the object, gives the same text as a wrong number.
TEST_F(ProjectManifestTest, OnlyTheIntegerProtocolTwoAndSchemaOnePass) {
  write_file(root_ / "project.json", R"({"host_protocol": 2, "bundle_schema": 1, "name": "research"})");
  EXPECT_TRUE(project_files::check_project_manifest(root_));

  for (const char* manifest : {R"({"host_protocol": 1, "bundle_schema": 1})", R"({"host_protocol": 2.0, "bundle_schema": 1})",
                               R"({"host_protocol": "2", "bundle_schema": 1})", R"({"host_protocol": 2e0, "bundle_schema": 1})",
                               R"({"bundle_schema": 1})", R"({"host_protocol": 2, "bundle_schema": 1.0})",
                               R"({"host_protocol": 2})", R"({"host_protocol": -2, "bundle_schema": 1})", "[2, 1]"}) {
    write_file(root_ / "project.json", manifest);
    EXPECT_EQ(project_files::check_project_manifest(root_), std::unexpected(std::string("研究工程与客户端协议不兼容")))
        << manifest;
  }

  // Text that does not parse fails differently: the error carries the parser's position instead of
  // the incompatibility text.
  write_file(root_ / "project.json", R"({"host_protocol": 2,)");
  auto broken = project_files::check_project_manifest(root_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

// The error does not say which file is absent: a missing lock file and a missing manifest give the
// same text.
TEST_F(ProjectManifestTest, MissingFilesFailWithThePlatformsText) {
  write_file(root_ / "project.json", R"({"host_protocol": 2, "bundle_schema": 1})");
  fs::remove(root_ / "backend/uv.lock");
  EXPECT_EQ(project_files::check_project_manifest(root_), std::unexpected(std::string("系统找不到指定的文件或文件夹")));
  fs::remove(root_ / "project.json");
  EXPECT_EQ(project_files::check_project_manifest(root_), std::unexpected(std::string("系统找不到指定的文件或文件夹")));
}

class ReleaseStateTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    paths_ = ResearchPaths::create(root_ / "data", root_ / "cache", root_ / "logs");
    state_ = storage_paths::state_dir(paths_);
  }

  // A failed scan is reported here and the test goes on with an empty set, because ASSERT cannot
  // be used in a function that returns a value.
  ReferenceSet read() {
    auto found = release_state::read_all(paths_);
    EXPECT_TRUE(found) << found.error();
    return found.value_or(ReferenceSet{});
  }

  ResearchPaths paths_;
  fs::path state_;
};

TEST_F(ReleaseStateTest, NoStateFolderIsAnEmptySet) {
  EXPECT_EQ(read(), ReferenceSet{});
  // Reading must not create the cache folder as a side effect.
  EXPECT_FALSE(fs::exists(paths_.cache));
}

TEST_F(ReleaseStateTest, BuildsRecordedReleasesAndCachePathsAreCollectedAtAnyDepth) {
  const std::string release(64, 'a');
  const std::string unrecorded(64, 'B');
  // This call records the release. The digest in `unrecorded` gets no such call, so the scan has
  // to leave it out.
  auto release_folder = storage_paths::release_dir(paths_, release);
  ASSERT_TRUE(release_folder);
  const fs::path in_cache = paths_.cache / "x" / "y";
  const fs::path in_logs = paths_.logs / "run.log";
  // An eight-character lowercase value names a build, but "ab12cd99" is a key here and is
  // therefore not collected.
  write_file(state_ / "active.json", R"({"build": "ab12cd34", "nested": [{"deeper": ")" + in_cache.string() +
                                         R"("}], "ab12cd99": 5, "flag": true, "none": null})");
  write_file(state_ / "selected-release.json", R"({"release": ")" + release + R"(", "other": ")" + unrecorded + "\"}");
  // Paths are matched by whole components: the "-sibling" path begins with the text of the cache
  // path but lies in another folder. The two collected paths are never created, so a reference
  // need not exist on disk.
  write_file(state_ / "git-activation.json", "[\"" + in_logs.string() + "\", \"/elsewhere/file\", \"" +
                                                 (paths_.cache.string() + "-sibling/x") + "\", \"AB12CD34\", \"relative/path\"]");
  write_file(state_ / "database-activation.json", R"("zz99zz99")");
  // A queued candidate counts while its state is the string "waiting". Both "failed" and the array
  // ["waiting"] leave the build out, and a queue folder without a candidate.json is no error.
  write_file(state_ / "activation-queue" / "one" / "candidate.json", R"({"state": "waiting", "build": "w8w8w8w8"})");
  write_file(state_ / "activation-queue" / "two" / "candidate.json", R"({"state": "failed", "build": "f0f0f0f0"})");
  write_file(state_ / "activation-queue" / "three" / "candidate.json", R"({"state": ["waiting"], "build": "g0g0g0g0"})");
  fs::create_directories(state_ / "activation-queue" / "empty");

  const fs::path builds = storage_paths::builds_dir(paths_);
  EXPECT_EQ(read(), (ReferenceSet{builds / "ab12cd34", builds / "zz99zz99", builds / "w8w8w8w8", *release_folder,
                                  in_cache, in_logs}));
}

TEST_F(ReleaseStateTest, DamagedStateFileFailsTheScan) {
  write_file(state_ / "active.json", R"({"build": "ab12cd34"})");
  write_file(state_ / "online.json", "{not json");
  auto found = release_state::read_all(paths_);
  ASSERT_FALSE(found);
  // Column 2 is the "n" after the brace. The valid active.json does not rescue the scan, since a
  // partial set would look to the caller like a complete one.
  EXPECT_NE(found.error().find("line 1 column 2"), std::string::npos) << found.error();

  fs::remove(state_ / "online.json");
  write_file(state_ / "activation-queue" / "one" / "candidate.json", "[");
  EXPECT_FALSE(release_state::read_all(paths_));
}

// Every digest has the length of a release identity, so a scan that allocated a folder for each
// one it met would add 20000 entries to the map.
TEST_F(ReleaseStateTest, ScanningManyDigestsWritesNothing) {
  // A journal's file maps: thousands of 64-hex digests, none of them a release.
  std::string journal = R"({"source": "/s", "before": "b", "after": "a", "before_files": {)";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) journal += ',';
    journal += "\"f" + std::to_string(i) + "\": \"" + base::sha256_hex(std::to_string(i)) + "\"";
  }
  journal += "}, \"after_files\": {}}";
  write_file(state_ / "git-activation.json", journal);

  const std::string release(64, 'c');
  auto release_folder = storage_paths::release_dir(paths_, release);
  ASSERT_TRUE(release_folder);
  write_file(state_ / "selected-release.json", "\"" + release + "\"");
  const fs::path map = storage_paths::releases_dir(paths_) / ".directories.json";
  // The snapshots are taken after release_dir, which may itself write to this folder; whatever
  // differs later comes from the scan.
  const std::string before = read_file(map);
  const std::set<std::string> entries = entry_names(storage_paths::releases_dir(paths_));

  EXPECT_EQ(read(), ReferenceSet{*release_folder});
  EXPECT_EQ(read_file(map), before);
  EXPECT_EQ(entry_names(storage_paths::releases_dir(paths_)), entries);
}

}  // namespace
}  // namespace kestrova::core::testing
