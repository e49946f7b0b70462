// The font list over the DejaVu fonts of the machine, read through a
// fontconfig configuration of the test's own, and the merging rules.

#include <gtest/gtest.h>

#include "../shell/shell_testing.hpp"
#include "input/system_fonts.hpp"

namespace kestrova::desktop::input::testing {
namespace {

namespace fs = std::filesystem;
using shell::testing::DesktopOnHeadlessShell;
using shell::testing::HostFolder;
using shell::testing::shell_answer;
using shell::testing::shell_write;

constexpr std::string_view kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Lists the DejaVu folder alone and puts the cache inside the test's own folder, so the machine's
// other fonts and font cache have no influence on the result.
fs::path fonts_config(const HostFolder& folder) {
  const fs::path file = folder.root / "fonts.conf";
  shell_write(file, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" + std::string(kDejaVu) +
                        "</dir><cachedir>" + (folder.root / "font-cache").string() + "</cachedir></fontconfig>\n");
  return file;
}

// Compares names exactly, case included, and gives null when there is none. The pointer refers
// into `list` and is valid only as long as that vector is unchanged.
const system_fonts::FontFamily* fonts_family(const std::vector<system_fonts::FontFamily>& list, std::string_view name) {
  for (const auto& family : list) {
    if (family.family == name) return &family;
  }
  return nullptr;
}

std::vector<std::string> fonts_labels(const system_fonts::FontFamily& family) {
  std::vector<std::string> labels;
  for (const auto& face : family.faces) labels.push_back(face.label);
  return labels;
}

TEST(SystemFonts, TheBuiltInFamilyAndDejaVuInOrder) {
  if (!fs::exists(kDejaVu)) GTEST_SKIP() << "no DejaVu fonts";
  HostFolder folder;
  auto list = system_fonts::system_font_families(fonts_config(folder));
  ASSERT_TRUE(list) << list.error();
  const auto* builtin = fonts_family(*list, "Alibaba Sans");
  ASSERT_NE(builtin, nullptr);
  // The order is by distance from the regular weight of 400 and not by rising weight, which is why
  // Light follows Regular.
  EXPECT_EQ(fonts_labels(*builtin), (std::vector<std::string>{"Regular", "Light", "Medium", "Bold", "Heavy", "Black"}));
  EXPECT_EQ(builtin->faces[3].id, "AlibabaSans-Bold");
  EXPECT_EQ(builtin->faces[3].css_family, "Kestrova Alibaba Sans");

  const auto* sans = fonts_family(*list, "DejaVu Sans");
  ASSERT_NE(sans, nullptr);
  ASSERT_GE(sans->faces.size(), 4U);
  EXPECT_EQ(sans->faces[0].label, "Book");  // regular first
  EXPECT_EQ(sans->faces[0].weight, 400);
  EXPECT_EQ(sans->faces[0].style, "normal");
  EXPECT_EQ(sans->faces[0].id, "DejaVuSans");
  // Gives `faces.size()`, one past the last index, for an id that is not there.
  auto index = [&](std::string_view id) {
    for (std::size_t i = 0; i < sans->faces.size(); ++i) {
      if (sans->faces[i].id == id) return i;
    }
    return sans->faces.size();
  };
  // Style ranks before weight: the bold upright face is 300 away from regular, yet it precedes the
  // oblique one.
  EXPECT_LT(index("DejaVuSans-Bold"), index("DejaVuSans-Oblique"));  // bold before oblique
  EXPECT_EQ(sans->faces[index("DejaVuSans-Oblique")].style, "oblique");
  EXPECT_EQ(sans->faces[index("DejaVuSans-Bold")].weight, 700);
  const auto* mono = fonts_family(*list, "DejaVu Sans Mono");
  ASSERT_NE(mono, nullptr);
  EXPECT_TRUE(mono->faces[0].monospaced);
  EXPECT_FALSE(sans->faces[0].monospaced);
  // Families in the order of their lower-cased names.
  for (std::size_t i = 1; i < list->size(); ++i) {
    // The strict comparison also proves that no two families share a lower-cased name, so
    // spellings that differ only in case were merged.
    EXPECT_LT(base::to_lower_full((*list)[i - 1].family), base::to_lower_full((*list)[i].family));
  }
}

TEST(SystemFonts, MergingByNameKeepsTheFirstFaceOfAnId) {
  // Seven faces of three families, with mixed spellings and with the regular faces placed late, so
  // neither the names nor the order can come out right by chance.
  std::vector<platform::InstalledFontFace> installed{
      {"ALIBABA sans", "阿里", "ALIBABA sans", "AlibabaSans-Bold", "Bold", 700, 5, "normal", false},
      {"alibaba Sans", "x", "alibaba Sans", "AlibabaSans-Thin", "Thin", 100, 5, "normal", false},
      {"zeta", "zeta", "zeta", "Zeta-Italic", "Italic", 400, 5, "italic", false},
      {"Zeta", "Zeta", "Zeta", "Zeta-Bold", "Bold", 700, 5, "normal", false},
      {"zeta", "zeta", "zeta", "Zeta-Regular", "Regular", 400, 5, "normal", false},
      {"Beta", "Beta", "Beta", "Beta/Wide", "Wide", 400, 7, "normal", false},
      {"Beta", "Beta", "Beta", "Beta/Regular", "Regular", 400, 5, "normal", false},
  };
  // Thin at 100 and Bold at 700 are both 300 away from 400; the tie goes to the lighter one, so
  // Thin takes index 3 and Bold index 4.
  auto list = system_fonts::merge_families(installed);
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].family, "Alibaba Sans");
  EXPECT_EQ(list[0].display_name, "Alibaba Sans");
  // The installed bold face is dropped; the thin one sorts by its distance from 400, then by weight.
  EXPECT_EQ(fonts_labels(list[0]), (std::vector<std::string>{"Regular", "Light", "Medium", "Thin", "Bold", "Heavy", "Black"}));
  // The installed bold has the id of the built-in one, which came first and stays, with its own
  // CSS family. Thin has a new id, so it joins the family but keeps the CSS name it was installed
  // under.
  EXPECT_EQ(list[0].faces[4].css_family, "Kestrova Alibaba Sans");
  EXPECT_EQ(list[0].faces[3].css_family, "alibaba Sans");
  EXPECT_EQ(list[1].family, "Beta");
  // Both faces are upright and 400, so weight and style do not separate them; the one with 5 after
  // its weight precedes the one with 7, although it was installed later.
  EXPECT_EQ(fonts_labels(list[1]), (std::vector<std::string>{"Regular", "Wide"}));
  // The family takes the spelling of the first face seen, "zeta", and not that of "Zeta-Bold".
  // Italic was installed first but comes last, after both upright faces.
  EXPECT_EQ(list[2].family, "zeta");
  EXPECT_EQ(fonts_labels(list[2]), (std::vector<std::string>{"Regular", "Bold", "Italic"}));
}

TEST(SystemFonts, TheCommandAnswersTheList) {
  if (!fs::exists(kDejaVu)) GTEST_SKIP() << "no DejaVu fonts";
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  auto& shell = desktop.make();
  // Handed to the shell before it starts, so the command reads the test's fonts and not the
  // machine's configuration.
  shell.manage(std::make_shared<system_fonts::FontConfiguration>(system_fonts::FontConfiguration{fonts_config(folder)}));
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto answer = shell_answer(shell.invoke("appearance_system_fonts"));
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_TRUE(answer.value.is_array());
  // "alibaba sans" sorts before the "dejavu" names, so the built-in family is first.
  EXPECT_EQ(answer.value[0]["family"], "Alibaba Sans");
  // The six built-in faces alone, since the DejaVu folder adds none to this family.
  EXPECT_EQ(answer.value[0]["faces"].size(), 6U);
  EXPECT_EQ(answer.value[0]["faces"][0]["weight"], 400);
  EXPECT_EQ(answer.value[0]["faces"][0]["monospaced"], false);

}

}  // namespace
}  // namespace kestrova::desktop::input::testing
