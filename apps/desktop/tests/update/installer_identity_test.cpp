// The installer's identity, read from version blocks that the test tool writes into copies of a
// real program: where each value comes from, the block's limits, and the order of the checks.

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/file_version.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/installer_identity.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TemporaryFolder;

// Feeds read_version_string and check with programs whose version blocks are described in JSON and
// written by the test tool. The small helpers assemble such a description from strings and tables,
// and program_with turns it into a file. The first tests vary one part of the block at a time:
// translations, stored lengths, text units, total size. Later ones damage the file around the
// block or reach it through a linked folder, and the last runs the whole identity check over a
// table of cases.
json one_string(std::string key, json entry) {
  entry["key"] = std::move(key);
  return entry;
}

// The translation is the table's name in eight hex digits, language before code page: "080404b0"
// belongs to the pair {0x0804, 0x04b0} in the translation list.
json table(std::string translation, json strings) {
  return {{"translation", std::move(translation)}, {"strings", std::move(strings)}};
}

// A second call with the same name replaces the earlier program, so a test that keeps several
// programs gives each its own name.
std::string program_with(const TemporaryFolder& folder, const json& description, std::string name = "installer.exe") {
  const fs::path target = folder / name;
  test_support::write_versioned_program(description, target);
  return target.string();
}

TEST(InstallerIdentity, AValueComesFromTheFirstTranslationThatHoldsItWithoutItsTrailingNuls) {
  TemporaryFolder folder;
  // The list order decides: ProductName is in both tables and comes from 0409, while Empty has no
  // text there and so comes from 0804 as "second".
  const json description = {
      {"translations", {{0x0409, 0x04b0}, {0x0804, 0x04b0}}},
      {"tables",
       {table("040904b0", {one_string("ProductName", {{"value", "English"}}), one_string("Empty", {{"value", ""}})}),
        table("080404b0", {one_string("ProductName", {{"value", "中文"}}),
                           one_string("KestrovaPlatform", {{"value", "windows-x86_64"}, {"nuls", 3}}),
                           one_string("Empty", {{"value", "second"}}),
                           one_string("Emoji", {{"value", "研究😀"}, {"nuls", 1}})})}},
  };
  const std::string program = program_with(folder, description);
  struct Case {
    std::string key;
    std::string value;
  };
  // The lower-case productname finds ProductName, so keys match without regard to case.
  // KestrovaPlatform is stored with three trailing NULs, and none of them may show in the value.
  for (const Case& c : {Case{"ProductName", "English"}, Case{"KestrovaPlatform", "windows-x86_64"},
                        Case{"productname", "English"}, Case{"Empty", "second"}, Case{"Emoji", "研究😀"}}) {
    auto value = installer_identity::read_version_string(program, c.key);
    ASSERT_TRUE(value.has_value()) << c.key << ": " << value.error();
    EXPECT_EQ(*value, c.value) << c.key;
  }
  // A key that no table holds is named in the error text.
  auto missing = installer_identity::read_version_string(program, "KestrovaInstance");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "安装包缺少 KestrovaInstance");
}

TEST(InstallerIdentity, StoredLengthsAndBrokenValuesGiveTheirTexts) {
  TemporaryFolder folder;
  // Here "length" overrides the stored length and "units" gives raw UTF-16 units, which allows
  // blocks that ordinary text could not produce.
  const json description = {
      {"translations", {{0x0804, 0x04b0}}},
      {"tables",
       {table("080404b0", {one_string("Short", {{"value", "abcdef"}, {"length", 3}}),
                           one_string("Zero", {{"value", "abc"}, {"length", 0}}),
                           one_string("Long", {{"value", "ab"}, {"length", 200}}),
                           one_string("Lone", {{"units", {0x41, 0xD800, 0x42}}}),
                           one_string("LoneLow", {{"units", {0xDC00}}}),
                           one_string("Pair", {{"units", {0xD83D, 0xDE00}}})})}},
  };
  const std::string program = program_with(folder, description);
  // Three of the six stored characters are read.
  EXPECT_EQ(installer_identity::read_version_string(program, "Short").value_or("?"), "abc");
  // A stored length of 0 counts as a missing value even though the text abc is there.
  EXPECT_EQ(installer_identity::read_version_string(program, "Zero").error(), "安装包缺少 Zero");
  // A stored length past its node reads no further than the node.
  EXPECT_EQ(installer_identity::read_version_string(program, "Long").value_or("?"), "ab");
  // 0xD800 is a high surrogate and must be followed by a low one; 0x42 is not. The whole value is
  // refused instead of having the bad unit replaced.
  EXPECT_EQ(installer_identity::read_version_string(program, "Lone").error(), kIdentityEncodingInvalid);
  EXPECT_EQ(installer_identity::read_version_string(program, "LoneLow").error(), kIdentityEncodingInvalid);
  // A complete pair is decoded: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600.
  EXPECT_EQ(installer_identity::read_version_string(program, "Pair").value_or("?"), "😀");
}

TEST(InstallerIdentity, TheBlocksLimitsAndMissingPartsGiveTheirTexts) {
  TemporaryFolder folder;
  // The same valid table serves the cases below, so each refusal is due to what surrounds it.
  const json strings = table("080404b0", {one_string("ProductName", {{"value", "Kestrova"}})});
  // Exactly 1 MiB is read, one byte more is refused.
  const std::string largest = program_with(
      folder, {{"translations", {{0x0804, 0x04b0}}}, {"tables", {strings}}, {"size", 1'048'576}}, "largest");
  EXPECT_EQ(installer_identity::read_version_string(largest, "ProductName").value_or("?"), "Kestrova");
  const std::string larger = program_with(
      folder, {{"translations", {{0x0804, 0x04b0}}}, {"tables", {strings}}, {"size", 1'048'577}}, "larger");
  EXPECT_EQ(installer_identity::read_version_string(larger, "ProductName").error(), kVersionResourceInvalid);
  // A string table without a translation list, or with an empty one.
  const std::string untranslated = program_with(folder, {{"tables", {strings}}}, "untranslated");
  // The table does hold ProductName, but without a translation to look it up by, the reader does
  // not fall back to the tables present.
  EXPECT_EQ(installer_identity::read_version_string(untranslated, "ProductName").error(), kTranslationMissing);
  const std::string empty_list = program_with(folder, {{"translations", json::array()}, {"tables", {strings}}}, "empty");
  EXPECT_EQ(installer_identity::read_version_string(empty_list, "ProductName").error(), kTranslationMissing);
  // A program without a version block, and a file that is no program at all.
  EXPECT_EQ(installer_identity::read_version_string("/usr/bin/true", "ProductName").error(), kVersionResourceInvalid);
  test_support::write_file(folder / "windows.exe", "MZ\x90\0 a Windows program");
  EXPECT_EQ(installer_identity::read_version_string((folder / "windows.exe").string(), "ProductName").error(),
            kVersionResourceInvalid);
  // A file that does not exist gets the same text as one without a version block.
  EXPECT_EQ(installer_identity::read_version_string((folder / "missing").string(), "ProductName").error(),
            kVersionResourceInvalid);
}

TEST(InstallerIdentity, ACutProgramCannotBeReadAndALinkedFolderIsRefused) {
  TemporaryFolder folder;
  const json description = test_support::installer_description("Kestrova Acceptance", "1.2.0", "fixture-a",
                                                                test_support::complete_budget_text());
  const std::string program = program_with(folder, description);
  // Its section header says the block runs on past the end of the file.
  const std::uint64_t size = platform::file_version::info_size(program);
  // The size is used below to recognise the section, so it must be a real one.
  ASSERT_GT(size, 0u);
  const fs::path cut = folder / "cut.exe";
  fs::copy_file(program, cut);
  std::string bytes = test_support::read_file(cut).value();
  Elf64_Ehdr header;
  // Copied out because the string's buffer need not be aligned for the ELF structures.
  std::memcpy(&header, bytes.data(), sizeof header);
  bool patched = false;
  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    Elf64_Shdr section;
    // Headers lie e_shentsize apart from e_shoff on; with entries of 64 bytes, index 3 starts 192
    // bytes after e_shoff.
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    std::memcpy(&section, bytes.data() + at, sizeof section);
    // The section is recognised by its size and type, without resolving its name.
    if (section.sh_size != size || section.sh_type != SHT_PROGBITS) continue;
    // Only the first half of the block still fits in the file: with a size of 1000 it starts 500
    // bytes before the end, and the other 500 are missing. sh_size stays as it was.
    section.sh_offset = bytes.size() - size / 2;
    std::memcpy(bytes.data() + at, &section, sizeof section);
    patched = true;
  }
  ASSERT_TRUE(patched);
  test_support::write_file(cut, bytes);
  // The size still comes out as before although the bytes are not all there, so the failure arises
  // only when the block is read and has its own text.
  EXPECT_EQ(platform::file_version::info_size(cut), size);
  EXPECT_EQ(installer_identity::read_version_string(cut, "ProductName").error(), kVersionResourceUnreadable);

  // The program itself is an intact copy; only the path through the linked folder causes the
  // refusal.
  fs::create_directories(folder / "real");
  fs::copy_file(program, folder / "real" / "installer.exe");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  EXPECT_EQ(installer_identity::read_version_string(folder / "linked" / "installer.exe", "ProductName").error(),
            core::kLinkRefusedMessage);
}

TEST(InstallerIdentity, TheCheckComparesInItsOrderAndAnswersTheBudget) {
  TemporaryFolder folder;
  // 1234 is recognisable in the answer, which shows that the budget was taken from the installer's
  // own text.
  const std::string budget = test_support::complete_budget_text(1234);
  struct Case {
    std::string name;
    json description;
    std::string instance;
    std::string version;
    std::string error;  // empty: the budget is answered
  };
  json no_instance = test_support::installer_description("Kestrova", "1.3.0", "kestrova", budget);
  // Takes out KestrovaInstance, the third string of the table; this depends on the order in which
  // installer_description lists them.
  no_instance["tables"][0]["strings"].erase(2);
  // The budget must be the entire value: valid JSON followed by more text is refused.
  json with_trailing = test_support::installer_description("Kestrova Acceptance", "1.2.0", "fixture-a", budget + " x");
  // Well-formed JSON whose research size is 0 is answered as a missing budget, not as an invalid
  // one.
  json research_zero = test_support::installer_description(
      "Kestrova Acceptance", "1.2.0", "fixture-a",
      R"({"schema":1,"program_bytes":1,"research_bytes":0,"free_market_bytes":1,"webview_bytes":1,"helper_bytes":0,"evidence":"e"})");
  // The expected product name depends on the instance: kestrova goes with "Kestrova", fixture-a
  // with "Kestrova Acceptance". Versions must be the same text, so 1.2 does not match 1.2.0. The
  // order shows in no_instance, whose block says 1.3.0: asked for 1.2.0 it is a mismatch, and only
  // when asked for 1.3.0 does the missing key come to light.
  const Case cases[] = {
      {"product instance", test_support::installer_description("Kestrova", "1.2.0", "kestrova", budget), "kestrova",
       "1.2.0", ""},
      {"acceptance instance", test_support::installer_description("Kestrova Acceptance", "1.2.0", "fixture-a", budget),
       "fixture-a", "1.2.0", ""},
      {"product name for an acceptance instance",
       test_support::installer_description("Kestrova", "1.2.0", "fixture-a", budget), "fixture-a", "1.2.0",
       std::string(kIdentityMismatch)},
      {"1.2.0 announced as 1.2",
       test_support::installer_description("Kestrova Acceptance", "1.2.0", "fixture-a", budget), "fixture-a", "1.2",
       std::string(kIdentityMismatch)},
      {"a wrong name before a wrong version", test_support::installer_description("Other", "9.9.9", "fixture-a", budget),
       "fixture-a", "1.2.0", std::string(kIdentityMismatch)},
      {"a wrong version before a missing key", no_instance, "kestrova", "1.2.0", std::string(kIdentityMismatch)},
      {"a missing key", no_instance, "kestrova", "1.3.0", "安装包缺少 KestrovaInstance"},
      {"another instance", test_support::installer_description("Kestrova Acceptance", "1.2.0", "fixture-b", budget),
       "fixture-a", "1.2.0", std::string(kIdentityMismatch)},
      {"trailing text after the budget", with_trailing, "fixture-a", "1.2.0", std::string(kBudgetInvalid)},
      {"research bytes 0", research_zero, "fixture-a", "1.2.0", "安装空间预算缺失，请重新获取安装包"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same installer.exe, so it has to be checked before the next one is
    // written.
    const std::string program = program_with(folder, c.description);
    auto checked = installer_identity::check(program, c.instance, c.version);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      EXPECT_EQ(checked->program_bytes, 1234u) << c.name;
      EXPECT_EQ(checked->evidence, "fixture build") << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrova::desktop::update
