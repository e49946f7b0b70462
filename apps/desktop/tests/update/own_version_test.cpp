// The desktop's own version block: the built program carries its package version in its
// ".kestrova.version" section, and a copy whose block is replaced (objcopy, no second build) is a
// program of the newer version, for its file and for "--version".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/platform/file_version.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/installer_identity.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;

std::string own_version_output(const fs::path& program) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.stdin_file = "/dev/null";
  auto spawned = platform::spawn_process(options);
  if (!spawned) return "cannot start: " + spawned.error().message();
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(spawned->pipes.stdout_fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, got);
  (void)spawned->process.wait();
  return out;
}

TEST(OwnVersion, TheBuiltBlockCarriesThePackageVersionAndAPatchedCopyIsTheNewerProgram) {
  const fs::path desktop = KESTROVA_DESKTOP_PATH;
  EXPECT_EQ(platform::file_version::info_size(desktop), 1024u);
  EXPECT_EQ(installer_identity::read_version_string(desktop, "ProductVersion").value(), KESTROVA_PACKAGE_VERSION);
  EXPECT_EQ(installer_identity::read_version_string(desktop, "ProductName").value(), "Kestrova");
  EXPECT_EQ(own_version_output(desktop), std::string("kestrova-desktop ") + KESTROVA_PACKAGE_VERSION + "\n");

  test_support::TemporaryFolder folder;
  const nlohmann::json description = {
      {"translations", {{0x0804, 0x04b0}}},
      {"tables",
       {{{"translation", "080404b0"},
         {"strings",
          {{{"key", "ProductName"}, {"value", "Kestrova"}, {"nuls", 1}},
           {{"key", "ProductVersion"}, {"value", "0.3.4"}, {"nuls", 1}}}}}}},
      {"size", 1024},
  };
  test_support::write_file(folder / "block.bin", test_support::version_block(description));
  const fs::path copy = folder / "kestrova-desktop";
  test_support::run_program({"objcopy", "--strip-all", "--update-section",
                             ".kestrova.version=" + (folder / "block.bin").string(), desktop.string(), copy.string()});
  EXPECT_EQ(installer_identity::read_version_string(copy, "ProductVersion").value(), "0.3.4");
  EXPECT_EQ(own_version_output(copy), "kestrova-desktop 0.3.4\n");
}

}  // namespace
}  // namespace kestrova::desktop::update
