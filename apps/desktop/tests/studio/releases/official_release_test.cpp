// The packed official releases of the fixture research package (the suite's
// ResearchRelease.Pack): the program release folder of the build folder's
// layout, as the studio finds it, prepares a studio with real git, and a
// later release's package unpacks and is then chosen; and every release
// builds its own page.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;

fs::path releases() { return fs::path(std::getenv("KESTROVA_BINARY_DIR")) / "tests" / "research-release"; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OfficialRelease, TheProgramReleasePreparesAStudioAndALaterPackageIsChosen) {
  const fs::path root = fs::temp_directory_path() / ("kestrova-official-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto paths = core::ResearchPaths::create(root / "data", root / "cache", root / "logs");
  auto git = core::project_repository::init_bare("/usr/bin/git", paths.research / "repository.git");
  ASSERT_TRUE(git) << git.error();

  // The release folder of the program in the build folder, no variable set.
  const fs::path program_release =
      Studio::create(KESTROVA_DESKTOP_BUILD_DIR, [](std::string_view) { return std::nullopt; })->release_folder();
  auto context = studio_activation::prepare(paths, std::nullopt, program_release, *git);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->release.version, "1.0.0");
  EXPECT_TRUE(fs::is_regular_file(paths.research / "source" / "project.json"));

  auto unpacked = studio_download::unpack_release_package(read_all(releases() / "MirvResearch-1.1.0.zip"),
                                                          root / "download");
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->version, "1.1.0");
  ASSERT_TRUE(studio_activation::verify_official_commit(*git, paths.research, root / "download", *unpacked));
  auto stored = studio_activation::install_release(paths, root / "download", *unpacked);
  ASSERT_TRUE(stored) << stored.error();
  std::ofstream(paths.research / "state" / "selected-release.json") << "\"" << unpacked->id << "\"";
  auto picked = studio_activation::pick_release(paths, program_release);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->release.version, "1.1.0");
  fs::remove_all(root);
}

// The page a release shows names its release, so no two releases may share
// a front-end fingerprint: an update would reuse the earlier release's page.
TEST(OfficialRelease, EachReleaseHasAFrontEndOfItsOwn) {
  std::set<std::string> fingerprints;
  for (const char* version : {"1.0.0", "1.1.0", "1.2.0-rc.1"}) {
    auto fingerprint = runtime::project_build::frontend_fingerprint(releases() / version / "source");
    ASSERT_TRUE(fingerprint) << version << ": " << fingerprint.error();
    EXPECT_TRUE(fingerprints.insert(*fingerprint).second) << version << " reuses an earlier release's front end";
  }
}

}  // namespace
}  // namespace kestrova::desktop::studio
