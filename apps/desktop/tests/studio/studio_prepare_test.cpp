// The studio's setup over real git: the first start's prebuilt page, the
// choice between the selected and the program's release, the fallback to the
// stored baseline, a damaged active state and a release whose bundle does not
// hold its files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
using testing::file_text;

// Each test gets an empty bare repository and no active state. A packed release plays one of two
// parts: its folder is passed to prepare() as the program's own release, or select() stores it and
// names it as the selection. What prepare() decided is then read from the returned context and
// from the files under research/state.
class StudioPrepare : public ::testing::Test {
 protected:
  StudioPrepare() {
    paths = core::ResearchPaths::create(folder.root / "data", folder.root / "cache", folder.root / "logs");
    auto opened = core::project_repository::init_bare("/usr/bin/git", paths.research / "repository.git");
    EXPECT_TRUE(opened) << opened.error();
    // An EXPECT_ does not stop the constructor, so the result is taken over only when there is
    // one.
    if (opened) git = *opened;
  }

  // `extra` changes the content without changing the version, which gives two releases of the same
  // version that their ids can tell apart.
  PackedRelease pack(const std::string& version, std::string extra = {}) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = "VERSION = '" + version + "'\n" + extra;
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }
  // Stores `release` under releases/ and selects it.
  void select(const PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    auto stored = studio_activation::install_release(paths, release.folder, *manifest);
    ASSERT_TRUE(stored) << stored.error();
    write_state("selected-release.json", "\"" + release.id + "\"");
  }
  void write_state(std::string_view name, std::string_view text) {
    // The constructor does not create the state folder, and some tests write here before prepare()
    // has run.
    fs::create_directories(paths.research / "state");
    std::ofstream(paths.research / "state" / name, std::ios::binary | std::ios::trunc) << text;
  }
  nlohmann::json active_file() { return nlohmann::json::parse(file_text(paths.research / "state" / "active.json")); }

  shell::testing::HostFolder folder;
  core::ResearchPaths paths;
  core::ProjectRepository git;
  // Declared after `folder`, whose root its initializer uses.
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
};

TEST_F(StudioPrepare, TheFirstStartMakesTheReleasesPrebuiltPageActive) {
  const PackedRelease program = pack("1.0.0");
  // The empty second argument means that there is no development source, so the context's source
  // is the work tree under research/source.
  auto context = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->release.id, program.id);
  EXPECT_FALSE(context->release_warning);
  EXPECT_FALSE(context->development);
  EXPECT_EQ(context->source, paths.research / "source");
  EXPECT_TRUE(fs::is_regular_file(paths.research / "source" / "project.json"));

  const nlohmann::json active = active_file();
  // The build's name is not predicted here; the file and the context just have to agree on it.
  const std::string build = active["build"];
  EXPECT_EQ(build, context->active.build);
  EXPECT_EQ(active["baseline"], program.id);
  // On a first start there is no earlier build to fall back to.
  EXPECT_TRUE(active["previous"].is_null());
  EXPECT_EQ(active["source"],
            core::project_files::file_map_digest(studio_activation::release_source_map(context->release)));
  const fs::path built = paths.cache / "builds" / build;
  const std::string script = ReleasePacker::minimal_build()["research.js"];
  EXPECT_EQ(file_text(built / "research.js"), script);
  const nlohmann::json manifest = nlohmann::json::parse(file_text(built / "build.json"));
  EXPECT_EQ(manifest["research.js"], base::sha256_hex(script));
  EXPECT_EQ(manifest["research.css"], base::sha256_hex("body{margin:0}\n"));
  // The opening brace, the line break and two spaces take up indexes 0 to 3, so the first key's
  // quote is at 4.
  EXPECT_EQ(file_text(built / "build.json").find("\"research.css\""), 4u);  // first, indented by two

  // A second start keeps the active state as it is.
  auto again = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(again) << again.error();
  // The comparison includes the build name, so a repeated start must not activate another build.
  EXPECT_EQ(again->active, context->active);
}

TEST_F(StudioPrepare, WithADevelopmentSourceTheFirstActiveStateNamesNoSource) {
  const PackedRelease program = pack("1.0.0");
  const fs::path development = folder.root / "development";
  for (const auto& [path, content] : ReleasePacker::minimal_source()) {
    // The source map's keys are relative paths such as backend/version.py, so parent folders have
    // to exist before the files are written.
    fs::create_directories((development / path).parent_path());
    std::ofstream(development / path, std::ios::binary) << content;
  }
  auto context = studio_activation::prepare(paths, development, program.folder, git);
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(context->development);
  EXPECT_EQ(context->source, development);
  // Without a development source this field holds the digest of the release's source map, as in
  // the first-start test.
  EXPECT_EQ(active_file()["source"], "");
}

TEST_F(StudioPrepare, TheSelectionWinsATieAndLosesToANewerProgramRelease) {
  const PackedRelease older = pack("1.0.0");
  // Same version as `program` but other content, so the ids show which of the two was picked.
  const PackedRelease tie = pack("1.1.0", "# tie\n");
  const PackedRelease program = pack("1.1.0");
  const PackedRelease unparsable = pack("next", "# any\n");
  struct Case {
    std::string label;
    const PackedRelease* selected;
    const PackedRelease* expected;
  };
  // 1.0.0 is below the program's 1.1.0, so the program wins; 1.1.0 against 1.1.0 goes to the
  // selection; "next" cannot be ordered against a version, and the selection stays as well.
  const std::vector<Case> cases{
      {"older selection", &older, &program},
      {"equal versions", &tie, &tie},
      {"selection not a version", &unparsable, &unparsable},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // Releases selected by earlier cases remain stored, so the choice has to follow
    // selected-release.json and not what lies under releases/.
    select(*one.selected);
    auto picked = studio_activation::pick_release(paths, program.folder);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->release.id, one.expected->id);
    EXPECT_FALSE(picked->warning);
    EXPECT_TRUE(fs::is_regular_file(picked->folder / "release.json"));
  }
}

TEST_F(StudioPrepare, AnUnreadableReleaseFallsBackToTheStoredBaselineWithAWarning) {
  const PackedRelease first = pack("1.0.0");
  // This start leaves an active.json whose baseline is `first`, which the fallback below depends
  // on.
  ASSERT_TRUE(studio_activation::prepare(paths, std::nullopt, first.folder, git));
  // The program's release folder is gone bad; the stored baseline serves.
  const PackedRelease program = pack("1.1.0");
  // release.json stays in place; one absent build file is enough to make the release unreadable.
  fs::remove(program.folder / "build" / "research.js");
  auto context = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->release.id, first.id);
  ASSERT_TRUE(context->release_warning);
  EXPECT_FALSE(context->release_warning->empty());

  // Without an active state the read failure itself is the answer.
  fs::remove(paths.research / "state" / "active.json");
  // `first` is still stored, but without an active state nothing names it as the baseline, so it
  // is not used.
  auto failed = studio_activation::pick_release(paths, program.folder);
  ASSERT_FALSE(failed);
  // Same text as the earlier warning, so the warning carries the read failure unchanged.
  EXPECT_EQ(failed.error(), *context->release_warning);
}

TEST_F(StudioPrepare, ADamagedActiveStateIsKeptAndBadIdentitiesAreRefused) {
  // A missing file has an error of its own, apart from that of a damaged one.
  auto before = studio_activation::read_active(paths);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), kActiveMissing);
  const PackedRelease program = pack("1.0.0");
  // A good start first, so the refusals below can only come from what is then written to
  // active.json.
  ASSERT_TRUE(studio_activation::prepare(paths, std::nullopt, program.folder, git));
  write_state("active.json", "{\"build\": ");
  auto damaged = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with(kActiveDamagedPrefix)) << damaged.error();
  // Unlike a damaged online.json, which is moved aside, this file stays in place with its bytes
  // unchanged and the start is refused.
  EXPECT_EQ(file_text(paths.research / "state" / "active.json"), "{\"build\": ");

  // This one parses, but a build name has to be a single folder name, and "a/b" holds a separator.
  write_state("active.json", "{\"build\": \"a/b\", \"source\": \"\", \"baseline\": \"" + program.id + "\"}");
  auto slashed = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error(), kActiveIdentityInvalid);
  // The build name "b" is acceptable, so these cases reach the check of the baseline: a separator,
  // the parent folder and an empty name.
  for (const std::string baseline : {"a/b", "..", ""}) {
    SCOPED_TRACE(baseline);
    write_state("active.json", "{\"build\": \"b\", \"source\": \"\", \"baseline\": \"" + baseline + "\"}");
    auto read = studio_activation::read_active(paths);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kActiveBaselineInvalid);
  }
}

TEST_F(StudioPrepare, ABundleThatDoesNotHoldTheReleasesFilesIsRefused) {
  auto committed = ReleasePacker::minimal_source();
  // The manifest is made from the minimal source while the bundle's commit holds one file more.
  // Nothing listed is missing, so the comparison has to notice extra files in the commit too.
  committed["backend/extra.py"] = "print('not listed')\n";
  const PackedRelease program =
      packer.pack("1.0.0", ReleasePacker::minimal_source(), ReleasePacker::minimal_build(), &committed);
  auto context = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_FALSE(context);
  EXPECT_TRUE(context.error().starts_with(kOfficialCommitMismatchPrefix)) << context.error();
  // The refusal comes before an active state is written, so the next start is a first start again.
  EXPECT_FALSE(fs::exists(paths.research / "state" / "active.json"));
}

TEST_F(StudioPrepare, TheSelectedReleaseDirectoryNeedsAReadableManifest) {
  auto none = studio_activation::selected_release_dir(paths);
  // The answer has two layers: having no selection is a success that holds nothing, while a
  // selection that cannot be read is an error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  const PackedRelease chosen = pack("1.2.0");
  select(chosen);
  auto found = studio_activation::selected_release_dir(paths);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  auto stored = studio_download::read_release_manifest(**found);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->id, chosen.id);
  // The selection still names this folder, but a source file is gone, so the answer turns into an
  // error and not into "none".
  fs::remove(**found / "source" / "project.json");
  EXPECT_FALSE(studio_activation::selected_release_dir(paths));
}

TEST_F(StudioPrepare, ANewerSelectionIsAdoptedOnlyAfterItsCommitChecks) {
  const PackedRelease program = pack("1.1.0");
  auto context = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(context) << context.error();
  // An older selection only becomes `selected`.
  const PackedRelease older = pack("1.0.0");
  select(older);
  // 1.0.0 is below the running 1.1.0, so the call succeeds and records the id without replacing
  // the release.
  ASSERT_TRUE(studio_activation::refresh_selected_release(*context));
  EXPECT_EQ(context->selected, older.id);
  EXPECT_EQ(context->release.id, program.id);
  // A newer one whose bundle does not hold its files stays out.
  auto committed = ReleasePacker::minimal_source();
  committed["backend/extra.py"] = "x = 1\n";
  // The manifest lists the 1.3.0 version file, while the commit has the minimal one plus extra.py,
  // so the two disagree.
  auto listed = ReleasePacker::minimal_source();
  listed["backend/version.py"] = "VERSION = '1.3.0'\n";
  const PackedRelease bad = packer.pack("1.3.0", listed, ReleasePacker::minimal_build(), &committed);
  select(bad);
  auto refused = studio_activation::refresh_selected_release(*context);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kOfficialCommitMismatchPrefix)) << refused.error();
  // For a newer release the commit check comes before any change to the context: after the refusal
  // `selected` still names the older one.
  EXPECT_EQ(context->selected, older.id);
  // A sound newer one replaces the release.
  const PackedRelease newer = pack("1.2.0");
  select(newer);
  ASSERT_TRUE(studio_activation::refresh_selected_release(*context));
  EXPECT_EQ(context->selected, newer.id);
  EXPECT_EQ(context->release.id, newer.id);
}

// What a `git worktree add` killed midway leaves for the next start: git's
// lock on the registration, a HEAD that names no commit (git's placeholder
// first, or an id whose object is not there), part of the folder. Every
// later fetch of the release failed on such a HEAD ("bad object
// worktrees/<name>/HEAD"), and with it every start of the studio.
TEST_F(StudioPrepare, AWorkTreeThatAKilledAddLeftGoesBeforeTheNextStartFetches) {
  const PackedRelease program = pack("1.0.0");
  // A full start first, so the repository holds the release's commit and the account's own work
  // tree is registered beside the leftovers.
  auto first = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(first) << first.error();
  struct Left {
    std::string name;
    std::string head;
    bool locked;  // an add cut short: its folder goes too
  };
  const std::string none(40, '0');
  // A well-formed id of 40 hex digits with no object behind it in this repository.
  const std::string missing = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
  const std::vector<Left> cases = {{"a1b2c3d4", none, true}, {"e5f6h7j8", missing, true}, {"k9m8n7p6", missing, false}};
  // The cut-short adds in the area of the official commit's check, the
  // handed-out one where nobody else clears anything.
  const auto area = [&](const Left& left) {
    return left.locked ? paths.research / "pending" / "verifications" : paths.research / "worktrees";
  };
  for (const Left& left : cases) {
    const fs::path tree = area(left) / left.name;
    // The work trees are added properly and damaged afterwards, so their registrations have git's
    // own layout.
    ASSERT_TRUE(core::project_repository::add_worktree(git, tree, first->release.commit));
    // Git names a registration after the last part of the work tree's path. The names in `cases`
    // differ, so no two registrations clash although the folders lie in two areas.
    const fs::path registration = git.repository / "worktrees" / left.name;
    std::ofstream(registration / "HEAD", std::ios::trunc) << left.head << "\n";
    if (left.locked) {
      // Git keeps a file of this name in a registration while it is locked, and the text inside is
      // the reason.
      std::ofstream(registration / "locked") << "initializing";
      fs::remove(tree / "project.json");
    }
  }
  // Same arguments as the first start; the one difference is the three broken registrations, which
  // have to be gone before git fetches.
  auto again = studio_activation::prepare(paths, std::nullopt, program.folder, git);
  ASSERT_TRUE(again) << again.error();
  for (const Left& left : cases) {
    SCOPED_TRACE(left.name);
    EXPECT_FALSE(fs::exists(git.repository / "worktrees" / left.name));
    // A folder that git handed out stays whatever became of its registration.
    EXPECT_EQ(fs::exists(area(left) / left.name / "project.json"), !left.locked);
    // For the cut-short adds the test removed project.json itself, so this check of the folder is
    // the one that proves the cleanup.
    EXPECT_EQ(fs::exists(area(left) / left.name), !left.locked);
  }
  // The account's own work tree is whole and registered.
  EXPECT_TRUE(fs::exists(git.repository / "worktrees" / "source" / "HEAD"));
  EXPECT_TRUE(core::project_repository::verify_worktree_owner(git, paths.research / "source"));
}

}  // namespace
}  // namespace kestrova::desktop::studio
