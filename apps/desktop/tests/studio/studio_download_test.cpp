// Official research releases: the choice of the release to update to, the
// check of its package asset, the redirect rule, unpacking packages (real zip
// bytes, libzip reading them) and reading an unpacked release's manifest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "studio/studio_download.hpp"
#include "../shell/shell_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
namespace download = studio_download;
using test_support::release_packer::write_zip;
using test_support::release_packer::ZipEntry;

// An entry of `name` and `content`, deflated, with the UTF-8 flag.
ZipEntry entry(std::string name, std::string content = {}) {
  // Compression and the UTF-8 flag come from ZipEntry's defaults; tests that need something else
  // change the field afterwards.
  ZipEntry made;
  made.name = std::move(name);
  made.content = std::move(content);
  return made;
}
// Sets the size the archive claims apart from the content it carries, so size limits can be tested
// cheaply: "x" with 33554433 claims one byte more than 32 MiB while holding one byte.
ZipEntry declared(std::string name, std::string content, std::uint32_t size, bool deflate = false) {
  ZipEntry made = entry(std::move(name), std::move(content));
  made.declared_size = size;
  made.deflate = deflate;
  return made;
}

// Has the right form, a prefix and 64 hexadecimal digits. The choice tests download nothing, so no
// bytes have to match it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Builds the address the check expects: the official base, the tag, then the file name. Version
// 1.4.0 gives tag v1.4.0 and MirvResearch-1.4.0.zip.
Asset package_asset(std::string_view version, std::string_view tag = {}) {
  const std::string name = "MirvResearch-" + std::string(version) + ".zip";
  const std::string tag_name = tag.empty() ? "v" + std::string(version) : std::string(tag);
  return Asset{name, 1000, kDigest, download::official_location().download_base + tag_name + "/" + name};
}

// The preview flag is separate from the version text, so a test can make 2.0.0-rc.1 without the
// flag or 1.4.0 with it. The single asset is sound for the version, which leaves each test to
// spoil just what it is about.
GithubRelease release_of(std::string_view version, bool prerelease = false, bool draft = false) {
  return GithubRelease{"v" + std::string(version), draft, prerelease, "notes", {package_asset(version)}};
}

// The current version is 1.3.0 in the whole table. Ineligible releases are passed over silently,
// giving success with no release, while a fault in the chosen release is an error.
TEST(StudioDownloadChoice, TheHighestEligibleVersionAboveTheCurrentOneIsChosen) {
  // 1.6.0 is the highest version in its list but has no assets. The sound 1.4.0 beside it shows
  // that the choice fails instead of falling back.
  GithubRelease broken = release_of("1.6.0");
  broken.assets.clear();
  // Both releases have the tag v1.4.0, so the body is what tells which one was chosen.
  GithubRelease first_equal = release_of("1.4.0");
  first_equal.body = "first";
  GithubRelease second_equal = release_of("1.4.0");
  second_equal.body = "second";
  struct Case {
    std::string label;
    std::vector<GithubRelease> list;
    bool preview;
    std::optional<std::string> chosen_body_or_tag;  // none: no release
    std::optional<std::string> error;
  };
  // Without its v the tag is skipped; otherwise 1.9.0 would be above 1.3.0 and get chosen.
  GithubRelease untagged = release_of("1.9.0");
  untagged.tag_name = "1.9.0";
  // 1.10.0 must beat 1.5.0, which a comparison as text would get wrong. 1.3.0 equals the current
  // version and so is no update. On the stable channel either sign of a preview, the flag or a
  // version such as 2.0.0-rc.1, is enough to skip a release. 1.5.0+build.7 does get chosen and is
  // refused afterwards, so it ends in an error and not in "no release".
  const std::vector<Case> cases{
      {"empty list", {}, false, std::nullopt, std::nullopt},
      {"drafts, older versions, tags without v",
       {release_of("2.0.0", false, true), release_of("1.2.0"), release_of("1.3.0"), untagged}, false, std::nullopt,
       std::nullopt},
      {"flagged preview skipped on the stable channel", {release_of("1.4.0", true)}, false, std::nullopt,
       std::nullopt},
      {"unflagged pre-release version skipped on the stable channel", {release_of("2.0.0-rc.1")}, false,
       std::nullopt, std::nullopt},
      {"flagged preview on the preview channel", {release_of("1.4.0", true)}, true, "v1.4.0", std::nullopt},
      {"pre-release version on the preview channel", {release_of("2.0.0-rc.1")}, true, "v2.0.0-rc.1",
       std::nullopt},
      {"highest first", {release_of("1.4.0"), release_of("1.10.0"), release_of("1.5.0")}, false, "v1.10.0",
       std::nullopt},
      {"equal versions keep list order", {first_equal, second_equal}, false, "first", std::nullopt},
      {"newest without a package fails with no fallback", {release_of("1.4.0"), broken}, false, std::nullopt,
       std::string(download::kNoUniquePackage)},
      {"build metadata chosen then refused", {release_of("1.5.0+build.7")}, false, std::nullopt,
       std::string(download::kWrongChannel)},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    auto chosen = download::choose_release(one.list, "1.3.0", one.preview);
    if (one.error) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error(), *one.error);
      // The error cases end here; the checks below dereference the result and need it to hold a
      // value.
      continue;
    }
    // The outer value means the choice succeeded, the inner one that there is a release to update
    // to.
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    if (!one.chosen_body_or_tag) {
      EXPECT_FALSE(chosen->has_value());
    } else {
      ASSERT_TRUE(chosen->has_value());
      // A case names either a tag or a body. Bodies default to "notes", which no case expects, so
      // the two cannot be confused.
      EXPECT_TRUE((*chosen)->tag_name == *one.chosen_body_or_tag || (*chosen)->body == *one.chosen_body_or_tag);
    }
  }
  // The current version is given without a v. One that does not parse is an error, since reporting
  // no update would hide it.
  auto unparsable = download::choose_release({release_of("1.4.0")}, "v1.3.0", false);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error(), download::kCurrentIncomparable);
}

// Each case spoils one thing in a sound 1.4.0 release, so the expected error belongs to that one
// rule.
TEST(StudioDownloadChoice, ThePackageAssetIsCheckedInOrder) {
  struct Case {
    std::string label;
    std::function<void(GithubRelease&)> change;
    bool preview;
    std::optional<std::string> error;  // "<parser>": the version parser's text
  };
  // The digest's digits may be in either case, but its prefix must be lower case: "SHA256:" counts
  // as a missing digest, while "sha256:" with 63 digits counts as an invalid one. 134217729 is 128
  // MiB plus one byte. A draft is refused even with previews allowed. The address must match
  // exactly, so one added "x" is enough to refuse it. "v1.4" gets past the check for the v and
  // fails in the version parser.
  const std::vector<Case> cases{
      {"a sound release", [](GithubRelease&) {}, false, std::nullopt},
      {"upper-case hexadecimal digest", [](GithubRelease& r) { r.assets[0].digest = "sha256:" + std::string(64, 'F'); },
       false, std::nullopt},
      {"empty tag", [](GithubRelease& r) { r.tag_name.clear(); }, false, std::string(download::kTagInvalid)},
      {"tag without v", [](GithubRelease& r) { r.tag_name = "1.4.0"; }, false, std::string(download::kTagInvalid)},
      {"tag not a version", [](GithubRelease& r) { r.tag_name = "v1.4"; }, false, "<parser>"},
      {"draft", [](GithubRelease& r) { r.draft = true; }, true, std::string(download::kWrongChannel)},
      {"flagged preview on the stable channel", [](GithubRelease& r) { r.prerelease = true; }, false,
       std::string(download::kWrongChannel)},
      {"no package", [](GithubRelease& r) { r.assets[0].name = "other.zip"; }, false,
       std::string(download::kNoUniquePackage)},
      {"two packages", [](GithubRelease& r) { r.assets.push_back(r.assets[0]); }, false,
       std::string(download::kNoUniquePackage)},
      {"size 0", [](GithubRelease& r) { r.assets[0].size = 0; }, false, std::string(download::kAddressOrSizeInvalid)},
      {"size above 128 MiB", [](GithubRelease& r) { r.assets[0].size = 134217729; }, false,
       std::string(download::kAddressOrSizeInvalid)},
      {"foreign address", [](GithubRelease& r) { r.assets[0].browser_download_url += "x"; }, false,
       std::string(download::kAddressOrSizeInvalid)},
      {"no digest", [](GithubRelease& r) { r.assets[0].digest.reset(); }, false, std::string(download::kDigestMissing)},
      {"capital prefix", [](GithubRelease& r) { r.assets[0].digest = "SHA256:" + std::string(64, 'a'); }, false,
       std::string(download::kDigestMissing)},
      {"63 digits", [](GithubRelease& r) { r.assets[0].digest = "sha256:" + std::string(63, 'a'); }, false,
       std::string(download::kDigestInvalid)},
      {"not hexadecimal", [](GithubRelease& r) { r.assets[0].digest = "sha256:" + std::string(63, 'a') + "g"; },
       false, std::string(download::kDigestInvalid)},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // A new release for each case keeps one case's change out of the next.
    GithubRelease release = release_of("1.4.0");
    one.change(release);
    auto asset = download::release_asset_url(release, one.preview);
    if (!one.error) {
      ASSERT_TRUE(asset.has_value()) << asset.error();
      // The asset comes back unchanged, and the version text is the tag without its v.
      EXPECT_EQ(asset->asset, release.assets[0]);
      EXPECT_EQ(asset->version_text, "1.4.0");
    } else {
      ASSERT_FALSE(asset.has_value());
      if (*one.error == "<parser>") {
        // A text other than kTagInvalid shows that the parser refused the tag, not the check of
        // its prefix.
        EXPECT_NE(asset.error(), download::kTagInvalid);
        EXPECT_FALSE(asset.error().empty());
      } else {
        EXPECT_EQ(asset.error(), *one.error);
      }
    }
  }
}

// The second argument numbers the redirect from 1, so 5 is the last one allowed. An address that
// cannot be parsed is refused like a wrong scheme or host.
TEST(StudioDownloadChoice, RedirectsGoOnlyOverHttpsToTheListedHostsAndAtMostFive) {
  const auto& location = download::official_location();
  // Fixes the length of the list and keeps the index 3 below in range.
  ASSERT_EQ(location.redirect_hosts.size(), 4u);
  const std::string host = location.redirect_hosts[3];
  EXPECT_TRUE(download::redirect_allowed("https://" + host + "/a", 1));
  EXPECT_TRUE(download::redirect_allowed("https://" + host + "/a", 5));
  EXPECT_FALSE(download::redirect_allowed("https://" + host + "/a", 6));
  EXPECT_FALSE(download::redirect_allowed("http://" + host + "/a", 1));
  EXPECT_FALSE(download::redirect_allowed("https://elsewhere.example/a", 1));
  // The host must match as a whole; a listed host that is merely the start of a longer name is
  // refused.
  EXPECT_FALSE(download::redirect_allowed("https://" + host + ".example/a", 1));
  EXPECT_FALSE(download::redirect_allowed("not a url", 1));
}

// A release's files: a research project that passes the manifest check, a
// prebuilt page and a bundle.
std::map<std::string, std::string> release_files() {
  // The map sorts by path, so source/project.json comes last although it is written first here.
  // Tests that change or drop the last package entry act on that file.
  return {
      {"source/project.json", R"({"host_protocol": 2, "bundle_schema": 1})"},
      {"source/frontend/package.json", "{}"},
      {"source/frontend/package-lock.json", "{}"},
      {"source/frontend/vite.desktop.config.ts", "export default {};"},
      {"source/backend/pyproject.toml", "[project]\n"},
      {"source/backend/uv.lock", "version = 1\n"},
      {"build/research.js", "window.built=1;\n"},
      {"build/research.css", "body{}\n"},
      {"git/project.bundle", "bundle bytes"},
  };
}

// Computes each digest and the identity from `files`, so the manifest agrees with them. Tests
// break that agreement by editing the text or the files afterwards. The indented form matters too,
// as edits search for pieces such as "schema": 2 with the space.
std::string manifest_of(const std::map<std::string, std::string>& files, std::string_view version = "1.4.0") {
  Release release;
  release.schema = 2;
  release.version = std::string(version);
  release.host_protocol = 2;
  for (const auto& [path, content] : files) release.files[path] = base::sha256_hex(content);
  // The identity is a digest of the file map, so it has to be computed after the loop has filled
  // the map.
  release.id = core::project_files::file_map_digest(release.files);
  release.repository = download::official_location().repository;
  release.commit = std::string(40, 'c');
  return base::json::to_indented_string(release);
}

// Puts release.json first and the files after it in map order. Tests rely on this when they insert
// behind the first entry or change the last one.
std::vector<ZipEntry> package_entries(const std::map<std::string, std::string>& files) {
  std::vector<ZipEntry> entries{entry("release.json", manifest_of(files))};
  for (const auto& [path, content] : files) entries.push_back(entry(path, content));
  return entries;
}

// Gives each unpacking a destination of its own name, so what one package leaves on disk cannot
// affect the next.
class StudioUnpack : public ::testing::Test {
 protected:
  fs::path destination(std::string_view name) { return folder.root / name; }
  shell::testing::HostFolder folder;
};

TEST_F(StudioUnpack, ASoundPackageUnpacksIntoACheckedReleaseFolder) {
  auto files = release_files();
  std::vector<ZipEntry> entries = package_entries(files);
  entries.insert(entries.begin() + 1, entry("source/"));  // directory entries may be present
  // Stores source/project.json uncompressed, so one package covers both stored and deflated
  // entries.
  entries.back().deflate = false;
  auto release = download::unpack_release_package(write_zip(entries), destination("one"));
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_EQ(release->version, "1.4.0");
  // Neither release.json nor the directory entry counts as a release file.
  EXPECT_EQ(release->files.size(), files.size());
  // Reading the folder again must give an equal release, so release.json has to be on disk along
  // with the files it lists.
  auto read = download::read_release_manifest(destination("one"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *release);
}

// Each case adds entries to a sound package. Nearly all of them are also unlisted, yet the path
// and size errors are expected, so those checks must come before the comparison with the manifest.
TEST_F(StudioUnpack, UnsafeOversizedOrUnlistedEntriesAreRefused) {
  const auto files = release_files();
  struct Case {
    std::string label;
    std::function<void(std::vector<ZipEntry>&)> change;
    std::string error;
  };
  // Names are compared without regard to case, and a directory clashes with a file of the same
  // name. The size cases use the claimed size, except for the entry that claims 10 bytes and
  // inflates to 100000: that shows up only while its data is being read.
  const std::vector<Case> cases{
      {"parent component", [](auto& e) { e.push_back(entry("source/../x", "x")); }, std::string(download::kUnsafePath)},
      {"absolute", [](auto& e) { e.push_back(entry("/etc/x", "x")); }, std::string(download::kUnsafePath)},
      {"backslash", [](auto& e) { e.push_back(entry("source\\x", "x")); }, std::string(download::kUnsafePath)},
      {"component ending with a dot", [](auto& e) { e.push_back(entry("source/x./y", "x")); },
       std::string(download::kUnsafePath)},
      {"component ending with a space", [](auto& e) { e.push_back(entry("source/x ", "x")); },
       std::string(download::kUnsafePath)},
      {"symbolic link", [](auto& e) { ZipEntry link = entry("source/link", "/etc/passwd");
         // The octal mode marks a symbolic link with permissions 0777; the entry's content is the
         // link's target.
         link.unix_mode = 0120777;
         e.push_back(link);; },
       std::string(download::kUnsafePath)},
      {"names differing in case", [](auto& e) { e.push_back(entry("source/Project.json", "x")); },
       std::string(download::kUnsafePath)},
      {"directory and file of one name", [](auto& e) { e.push_back(entry("source/project.json/", "")); },
       std::string(download::kUnsafePath)},
      {"declared above 32 MiB", [](auto& e) { e.push_back(declared("source/big", "x", 33554433)); },
       std::string(download::kExpandsTooFar)},
      {"declared total above 256 MiB",
       [](auto& e) {
         // Each entry claims exactly 32 MiB, which is allowed for a single file. Nine of them
         // claim 288 MiB, so the total is what refuses the package.
         for (int i = 0; i < 9; ++i) e.push_back(declared("source/big" + std::to_string(i), "x", 33554432, true));
       },
       std::string(download::kExpandsTooFar)},
      {"inflating past its declared size", [](auto& e) { e.push_back(declared("source/bomb", std::string(100000, 'z'), 10, true)); },
       std::string(download::kExpandsTooFar)},
      {"an unlisted file", [](auto& e) { e.push_back(entry("source/extra.txt", "x")); },
       std::string(download::kUnlistedFiles)},
  };
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    std::vector<ZipEntry> entries = package_entries(files);
    one.change(entries);
    // The counter gives each case a new folder.
    auto release = download::unpack_release_package(write_zip(entries), destination("case" + std::to_string(index++)));
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error(), one.error);
  }
  // Not a zip archive at all: the archive reader's text.
  auto garbage = download::unpack_release_package("not a zip", destination("garbage"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().empty());
  // A listed file missing from the package fails where the manifest is read.
  std::vector<ZipEntry> missing = package_entries(files);
  // Drops source/project.json, the last path in map order, while release.json still lists it.
  // Unpacking reads the manifest itself, so the failure comes from the same call.
  missing.pop_back();
  auto without = download::unpack_release_package(write_zip(missing), destination("missing"));
  ASSERT_FALSE(without.has_value());
  EXPECT_FALSE(without.error().empty());
}

TEST_F(StudioUnpack, CodePage437NamesAreDecodedAndEntryCountsAreBounded) {
  // "é" is 0x82 in code page 437; the name is stored without the UTF-8 flag.
  auto files = release_files();
  // The key is the UTF-8 form of the name, and the manifest will list it that way.
  files["source/caf\xC3\xA9.txt"] = "x";
  std::vector<ZipEntry> entries = package_entries(files);
  // The rename comes after package_entries has built the manifest. The archive then holds byte
  // 0x82 where the manifest has C3 A9, and the two agree only if the name is decoded before it is
  // compared.
  for (ZipEntry& entry : entries) {
    if (entry.name == "source/caf\xC3\xA9.txt") {
      entry.name = "source/caf\x82.txt";
      entry.utf8_flag = false;
    }
  }
  auto release = download::unpack_release_package(write_zip(entries), destination("cp437"));
  ASSERT_TRUE(release.has_value()) << release.error();
  // The file on disk has the decoded UTF-8 name, not the archive's bytes.
  EXPECT_TRUE(fs::is_regular_file(destination("cp437") / "source" / "caf\xC3\xA9.txt"));

  // 10000 entries pass the count (and then fail only as unlisted files);
  // 10001 are too many.
  std::vector<ZipEntry> many = package_entries(release_files());
  while (many.size() < 10000) many.push_back(entry("source/d" + std::to_string(many.size()) + "/", ""));
  // release.json and the nine files make 10 entries, and the loop adds 9990 directories, d10 to
  // d9999. Directories need no listing in the manifest, so a package at the limit unpacks.
  auto at_limit = download::unpack_release_package(write_zip(many), destination("many"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // One more directory is harmless in itself, so the refusal can come only from the count.
  many.push_back(entry("source/one-more/", ""));
  auto above = download::unpack_release_package(write_zip(many), destination("too-many"));
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error(), download::kTooManyEntries);
}

// The limit is inclusive: 33554432 bytes pass here, while the table above has 33554433 refused.
// The content really has this size, so it is also written out and checked against its digest.
TEST_F(StudioUnpack, AFileOfExactlyThirtyTwoMebibytesIsAccepted) {
  auto files = release_files();
  files["source/data.bin"] = std::string(33554432, 'q');
  auto release = download::unpack_release_package(write_zip(package_entries(files)), destination("big"));
  ASSERT_TRUE(release.has_value()) << release.error();
}

// Writes release folders directly, without an archive, so a folder can disagree with its manifest
// in ways the tests choose.
class StudioManifest : public StudioUnpack {
 protected:
  // Writes a release folder of `files` with `manifest` as its release.json.
  fs::path write_folder(std::string_view name, const std::map<std::string, std::string>& files,
                        const std::string& manifest) {
    // Files and manifest come in separately and nothing here compares them. The manifest is
    // written last, so it replaces a "release.json" that is itself among the files.
    const fs::path root = destination(name);
    for (const auto& [path, content] : files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path, std::ios::binary) << content;
    }
    std::ofstream(root / "release.json", std::ios::binary) << manifest;
    return root;
  }
};

// Each case breaks one rule in a folder that is otherwise sound, and the last check shows that
// such a folder is accepted.
TEST_F(StudioManifest, EveryManifestRuleAndListedFileIsChecked) {
  const auto files = release_files();
  // Replaces the first match in a sound manifest and leaves the digests and identity as they were.
  // A text that is not found is reported as a failure, so a case cannot pass on an unedited
  // manifest.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string text = manifest_of(files);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Adds the file before the manifest is built, so its digest and the identity are right and its
  // location is the one thing wrong.
  auto scoped = [&](std::string_view path) {
    auto more = files;
    more[std::string(path)] = "x";
    return std::pair{more, manifest_of(more)};
  };
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
    std::string manifest;
    std::string error;  // "<reader>": the JSON reader's text
  };
  auto changed = files;
  // The manifest for this case is built from `files`, so it still has the digest of the old
  // content.
  changed["build/research.js"] = "tampered";
  auto no_project = files;
  const std::string listing = manifest_of(no_project);
  // The listing was made before this line and so still names the erased file.
  no_project.erase("source/frontend/package.json");
  // The added 0 lengthens the identity, so it no longer equals the digest of the file map. A
  // digest mismatch names the file concerned, here build/research.js. For a missing key or a
  // missing file just the presence of an error text is checked.
  const std::vector<Case> cases{
      {"schema 3", files, edit("\"schema\": 2", "\"schema\": 3"), std::string(download::kIncompatible)},
      {"host protocol 1", files, edit("\"host_protocol\": 2", "\"host_protocol\": 1"),
       std::string(download::kIncompatible)},
      {"foreign repository", files, edit("\"repository\": \"", "\"repository\": \"x"),
       std::string(download::kIncompatible)},
      {"bad commit", files, edit(std::string(40, 'c'), std::string(39, 'c')), std::string(download::kIncompatible)},
      {"identity not the files' digest", files, edit("\"id\": \"", "\"id\": \"0"), std::string(download::kIncompatible)},
      {"missing key", files, edit("\"commit\"", "\"kommit\""), "<reader>"},
      {"release.json listed", scoped("release.json").first, scoped("release.json").second,
       std::string(download::kFileScopeInvalid)},
      {"another top folder", scoped("other/x").first, scoped("other/x").second,
       std::string(download::kFileScopeInvalid)},
      {"changed file", changed, manifest_of(files), std::string(download::kDigestMismatchPrefix) + "build/research.js"},
      {"listed file missing", no_project, listing, "<reader>"},
  };
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // A folder for each case keeps files written for an earlier one from filling a gap in this
    // one.
    const fs::path root = write_folder("m" + std::to_string(index++), one.files, one.manifest);
    auto read = download::read_release_manifest(root);
    ASSERT_FALSE(read.has_value());
    if (one.error == "<reader>") {
      EXPECT_FALSE(read.error().empty());
    } else {
      EXPECT_EQ(read.error(), one.error);
    }
  }
  // An unknown key is ignored.
  auto sound = download::read_release_manifest(write_folder("sound", files, edit("{", "{\n  \"extra\": 1,")));
  // The first brace is the one that opens the manifest, so the added key lands at the top level.
  ASSERT_TRUE(sound.has_value()) << sound.error();
}

}  // namespace
}  // namespace kestrova::desktop::studio
