/*
 * Tests how a setup package's manifest is read, validated and loaded from disk. Most cases take
 * the one-line text of manifest(), change a single piece and state the outcome, so a failure
 * points to one rule. parse_package judges the form, validate_package the values, and load_package
 * adds the checks on the path and the file. The last test turns to the fixture's own packages and
 * compares their manifests with the real files, with the digests taken by an outside program.
 */
#include "kestrova/install/package.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

const std::string kDigest(64, 'a');
// Built from kDigest, so it has to stay below it: constants of one source file are initialised
// from top to bottom.
const std::string kFiles = R"("files":{"app":{"sha256":")" + kDigest + R"(","size_bytes":5}})";
const std::string kBudget =
    R"("budget":{"schema":1,"program_bytes":10,"research_bytes":1,"free_market_bytes":1,)"
    R"("webview_bytes":1,"helper_bytes":0,"evidence":"e"})";

// A valid manifest in one line; the cases change one piece of it.
std::string manifest() {
  return R"({"schema":1,"version":"1.2.3-beta.1+build.5","product_name":"Kestrova","instance":"kestrova",)"
         R"("executable":"app",)" + kFiles + "," + kBudget + "}";
}

// Takes the first match, so a pattern with {"schema":1, changes the manifest's own schema and not
// the budget's. If the pattern is missing, the expectation fails and replace throws out_of_range,
// which ends the test before an unchanged text can be judged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(PackageReader, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const std::string good = manifest();
  const std::vector<Case> cases = {
      {"the valid manifest", good, true},
      {"trailing blank lines", good + "\r\n\n \t\n", true},
      {"pretty-printed", base::json::to_indented_string(*parse_package(good)), true},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"a second value", good + " {}", false},
      {"a stray byte after it", good + "x", false},
      {"an empty file", "", false},
      {"a repeated top-level key", replaced(good, R"("executable")", R"("schema":1,"executable")"), false},
      {"a repeated key in an entry", replaced(good, R"("size_bytes":5)", R"("size_bytes":5,"size_bytes":5)"), false},
      {"a repeated key in the budget", replaced(good, R"("evidence":"e")", R"("evidence":"e","evidence":"e")"), false},
      {"an unknown top-level key", replaced(good, R"("executable")", R"("extra":1,"executable")"), false},
      {"an unknown key in an entry", replaced(good, R"("size_bytes":5)", R"("size_bytes":5,"mode":1)"), false},
      {"an unknown key in the budget", replaced(good, R"("evidence":"e")", R"("evidence":"e","extra":1)"), false},
      {"a key in other letter case", replaced(good, R"("executable")", R"("Executable")"), false},
      {"no executable", replaced(good, R"("executable":"app",)", ""), false},
      {"no budget", replaced(good, "," + kBudget, ""), false},
      {"a budget without evidence", replaced(good, R"(,"evidence":"e")", ""), false},
      {"null for a text", replaced(good, R"("version":"1.2.3-beta.1+build.5")", R"("version":null)"), false},
      {"null for the files", replaced(good, kFiles, R"("files":null)"), false},
      {"a missing field of the budget", replaced(good, R"("helper_bytes":0,)", ""), false},
      {"schema 1.0", replaced(good, R"({"schema":1,)", R"({"schema":1.0,)"), false},
      {"schema -1", replaced(good, R"({"schema":1,)", R"({"schema":-1,)"), false},
      {"schema 1e0", replaced(good, R"({"schema":1,)", R"({"schema":1e0,)"), false},
      {"schema \"1\"", replaced(good, R"({"schema":1,)", R"({"schema":"1",)"), false},
      {"schema 2^32", replaced(good, R"({"schema":1,)", R"({"schema":4294967296,)"), false},
      {"size 2^64 - 1", replaced(good, R"("size_bytes":5)", R"("size_bytes":18446744073709551615)"), true},
      {"size 2^64", replaced(good, R"("size_bytes":5)", R"("size_bytes":18446744073709551616)"), false},
      {"a raw control character", replaced(good, R"("evidence":"e")", "\"evidence\":\"e\tf\""), false},
      {"a lone surrogate", replaced(good, R"("evidence":"e")", R"("evidence":"\ud800")"), false},
      {"a paired surrogate", replaced(good, R"("evidence":"e")", R"("evidence":"\ud83d\ude00")"), true},
      {"invalid UTF-8", replaced(good, R"("evidence":"e")", "\"evidence\":\"\xC3\x28\""), false},
  };
  for (const Case& c : cases) {
    // Looks only at whether the text parses; the error texts are checked in the tests below.
    EXPECT_EQ(parse_package(c.text).has_value(), c.parses) << c.name;
  }
}

TEST(PackageReader, APathListedTwiceKeepsItsLastEntry) {
  // Puts two entries in front of the existing one, so "app" comes first with size 1 and later with
  // size 5. Three entries are read, two paths remain, and 5 wins. This is unlike the fixed keys,
  // where a repetition is refused. The one-letter digests pass too: the reader does not check
  // their length.
  const std::string text = replaced(manifest(), R"("files":{)",
                                    R"("files":{"app":{"sha256":"b","size_bytes":1},"lib/x":{"sha256":"c","size_bytes":2},)");
  const auto package = parse_package(text);
  ASSERT_TRUE(package) << package.error();
  ASSERT_EQ(package->files.size(), 2u);
  EXPECT_EQ(package->files.at("app"), (Entry{kDigest, 5}));
  EXPECT_EQ(package->budget.program_bytes, 10u);
  EXPECT_EQ(package->budget.helper_bytes, 0u);
}

TEST(PackageReader, ValidationTakesTheFirstFailingCheck) {
  const Package good = *parse_package(manifest());
  struct Case {
    std::string name;
    // A plain function pointer, so a change cannot capture anything and depends on its argument
    // alone.
    void (*change)(Package&);
    std::string_view expected;  // empty: valid
  };
  const std::string_view version = kPackageVersionInvalid;
  const std::string_view identity = kPackageIdentityInvalid;
  const std::string_view budget = kBudgetIncomplete;
  // The version is judged first: the case with three wrong values still gets the version text.
  // Where an executable's name is the point, the name is also added to the files, or the case
  // would fail for being unlisted. The length limit is 128 bytes with the prefix: "fixture-" has
  // 8, so 120 more are accepted and 121 are not. A helper figure of 0 is complete, a web view
  // figure of 0 is not.
  const std::vector<Case> cases = {
      {"valid", [](Package&) {}, ""},
      {"v1.2.3", [](Package& p) { p.version = "v1.2.3"; }, version},
      {"1.2", [](Package& p) { p.version = "1.2"; }, version},
      {"01.2.3", [](Package& p) { p.version = "01.2.3"; }, version},
      {"empty version", [](Package& p) { p.version = ""; }, version},
      {"a bad version beats a bad identity",
       [](Package& p) {
         p.version = "1.2";
         p.schema = 2;
         p.product_name = "kestrova";
       },
       version},
      {"schema 2", [](Package& p) { p.schema = 2; }, identity},
      {"an executable in a folder",
       [](Package& p) {
         p.executable = "bin/app";
         p.files["bin/app"] = {};
       },
       identity},
      {"an unlisted executable", [](Package& p) { p.executable = "other"; }, identity},
      {"an executable with a colon",
       [](Package& p) {
         p.executable = "a:b";
         p.files["a:b"] = {};
       },
       identity},
      {"an executable ..",
       [](Package& p) {
         p.executable = "..";
         p.files[".."] = {};
       },
       identity},
      {"product name in lower case", [](Package& p) { p.product_name = "kestrova"; }, identity},
      {"the acceptance product", [](Package& p) { p.product_name = "Kestrova Acceptance"; }, ""},
      {"fixture- alone", [](Package& p) { p.instance = "fixture-"; }, ""},
      {"fixture-a_b", [](Package& p) { p.instance = "fixture-a_b"; }, identity},
      {"a fixture instance of 128 bytes", [](Package& p) { p.instance = "fixture-" + std::string(120, 'x'); }, ""},
      {"a fixture instance of 129 bytes", [](Package& p) { p.instance = "fixture-" + std::string(121, 'x'); }, identity},
      {"kestrova-1", [](Package& p) { p.instance = "kestrova-1"; }, identity},
      {"every figure 0",
       [](Package& p) {
         p.budget.program_bytes = p.budget.research_bytes = p.budget.free_market_bytes = p.budget.webview_bytes = 0;
       },
       budget},
      {"budget schema 2", [](Package& p) { p.budget.schema = 2; }, budget},
      {"no web view figure", [](Package& p) { p.budget.webview_bytes = 0; }, budget},
      {"empty evidence", [](Package& p) { p.budget.evidence.clear(); }, budget},
      {"helper bytes 0 are complete", [](Package& p) { p.budget.helper_bytes = 0; }, ""},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that the changes do not add up.
    Package package = good;
    c.change(package);
    const auto valid = validate_package(package);
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a valid result.
      EXPECT_TRUE(valid) << c.name << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), c.expected) << c.name;
    }
  }
}

TEST(PackageLoad, FailuresGiveTheirTexts) {
  TemporaryFolder folder;
  test_support::write_file(folder / "real" / "setup-package.json", manifest());
  // The link is a folder on the way and the manifest behind it is a real file, so looking at the
  // last component alone would miss it.
  fs::create_directory_symlink(folder / "real", folder / "linked");
  // One comma too many after a complete manifest, which makes the whole file count as damaged.
  test_support::write_file(folder / "damaged.json", manifest() + ",");
  test_support::write_file(folder / "old.json", replaced(manifest(), R"("version":"1.2.3-beta.1+build.5")", R"("version":"1.2")"));
  fs::create_directories(folder / "folder.json");
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The texts that are not constants say, in order: a research path must not contain links or
  // reparse points, the file or folder cannot be found, the target is a folder. The last case
  // parses and fails on its value, so loading includes the validation.
  const std::vector<Case> cases = {
      {folder / "linked" / "setup-package.json", "研究路径不能包含链接或重解析点"},
      {folder / "missing.json", "系统找不到指定的文件或文件夹 (os error 2)"},
      {folder / "folder.json", "目标是一个文件夹 (os error 21)"},
      {folder / "damaged.json", std::string(kPackageDamaged)},
      {folder / "old.json", std::string(kPackageVersionInvalid)},
  };
  for (const Case& c : cases) {
    const auto package = load_package(c.path);
    ASSERT_FALSE(package) << c.path;
    EXPECT_EQ(package.error(), c.expected) << c.path;
  }
  // The same file that was refused through the link loads by its direct path, so its content was
  // not the reason.
  EXPECT_TRUE(load_package(folder / "real" / "setup-package.json"));
}

// Asks the system's sha256sum, so the digests are not checked with the product's own hash code.
// Its output starts with the 64 hex digits, followed by the file name, so the first 64 bytes are
// enough. If the command cannot start or prints less, the result is empty, equals no digest and
// fails the caller's comparison.
std::string sha256sum(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 65> digest{};
  if (!pipe || std::fread(digest.data(), 1, 64, pipe.get()) != 64) return "";
  return std::string(digest.data(), 64);
}

// The fixture's packages are what the other setup tests install: their manifests must be ones the
// product accepts, with the digests and sizes of the files beside them.
TEST(PackageLoad, TheFixturePackagesCarryTheRealDigestsAndSizes) {
  TemporaryFolder folder;
  for (const auto& spec : {test_support::setup_package_v1("fixture-a"), test_support::setup_package_v2("fixture-a")}) {
    // A folder per version keeps the files of the two packages apart.
    const fs::path root = folder / spec.version;
    const auto package = load_package(test_support::build_setup_package(root, spec));
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->version, spec.version);
    EXPECT_EQ(package->files.size(), spec.files.size());
    // The manifest cannot list itself, since its digest would have to be part of its own text.
    // Neither it nor the uninstaller is listed, though both lie in the package's folder.
    EXPECT_FALSE(package->files.contains(std::string(kUninstallerFile)));
    EXPECT_FALSE(package->files.contains(std::string(kPackageManifestFile)));
    // Starts with the two files that the manifest leaves out; the loop adds the listed ones.
    // Without this start the sum would fall short of program_bytes by their two sizes.
    std::uint64_t installed = fs::file_size(root / kUninstallerFile) + fs::file_size(root / kPackageManifestFile);
    for (const auto& [path, entry] : package->files) {
      EXPECT_EQ(entry.sha256, sha256sum(root / path)) << path;
      EXPECT_EQ(entry.size_bytes, fs::file_size(root / path)) << path;
      installed += entry.size_bytes;
    }
    EXPECT_EQ(package->budget.program_bytes, installed) << "the default budget is exactly the installed folder";
  }
}

}  // namespace
}  // namespace kestrova::install
