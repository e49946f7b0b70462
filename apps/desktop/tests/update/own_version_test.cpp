// The desktop's own version block: the built program carries its package version in its
// ".kestrova.version" section, and a copy whose block is replaced (objcopy, no second build) is a
// program of the newer version, for its file and for "--version"; a copy whose block lacks the
// version ends its start with the context's exit code.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/platform/file_version.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/installer_identity.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;

struct Ran {
  std::string out, err;
  std::optional<int> code, signal;
};

// The program run with `args` to its end, without a display, its standard
// error in `err_file`.
Ran run_desktop(const fs::path& program, std::vector<std::string> args, const fs::path& err_file) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = platform::Environment::empty();
  options.environment.set("PATH", "/usr/bin:/bin");
  options.environment.set("HOME", err_file.parent_path().string());
  options.stdin_file = "/dev/null";
  options.stderr_file = err_file;
  auto spawned = platform::spawn_process(options);
  if (!spawned) return {"cannot start: " + spawned.error().message(), "", std::nullopt, std::nullopt};
  Ran ran;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(spawned->pipes.stdout_fd.get(), buffer, sizeof buffer)) > 0) ran.out.append(buffer, got);
  auto status = spawned->process.wait();
  if (status) ran.code = status->code, ran.signal = status->signal;
  ran.err = test_support::read_file(err_file).value_or("");
  return ran;
}

std::string own_version_output(const fs::path& program) {
  const fs::path err = program.parent_path() / (program.filename().string() + ".version-err");
  return run_desktop(program, {"--version"}, err).out;
}

// A copy of the desktop carrying the block `description` describes.
fs::path patched_copy(const fs::path& folder, const nlohmann::json& description, const std::string& name) {
  test_support::write_file(folder / (name + ".bin"), test_support::version_block(description));
  const fs::path copy = folder / name;
  test_support::run_program({"objcopy", "--strip-all", "--update-section",
                             ".kestrova.version=" + (folder / (name + ".bin")).string(), KESTROVA_DESKTOP_PATH,
                             copy.string()});
  return copy;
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
  const fs::path copy = patched_copy(folder.path(), description, "kestrova-desktop");
  EXPECT_EQ(installer_identity::read_version_string(copy, "ProductVersion").value(), "0.3.4");
  EXPECT_EQ(own_version_output(copy), "kestrova-desktop 0.3.4\n");
}

// The context's build reads the version first: a block without it ends the
// start at once with the context's exit code and its text, as "--version" does,
// never with an abort.
TEST(OwnVersion, ACopyWhoseBlockLacksTheProductVersionEndsWithTheContextsExitCode) {
  test_support::TemporaryFolder folder;
  const nlohmann::json description = {
      {"translations", {{0x0804, 0x04b0}}},
      {"tables", {{{"translation", "080404b0"}, {"strings", {{{"key", "ProductName"}, {"value", "Kestrova"}, {"nuls", 1}}}}}}},
      {"size", 1024},
  };
  const fs::path copy = patched_copy(folder.path(), description, "kestrova-desktop");
  ASSERT_FALSE(installer_identity::read_version_string(copy, "ProductVersion"));
  const Ran started = run_desktop(copy, {}, folder / "start.err");
  EXPECT_EQ(started.code, 101) << "signal " << started.signal.value_or(0) << ": " << started.err;
  EXPECT_EQ(started.err, "the generated context failed during creation: the program's version block has no ProductVersion\n");
  const Ran version = run_desktop(copy, {"--version"}, folder / "version.err");
  EXPECT_EQ(version.code, 101) << "signal " << version.signal.value_or(0) << ": " << version.err;
  EXPECT_EQ(version.out, "");
  EXPECT_EQ(version.err, "the program's version block has no ProductVersion\n");
}

}  // namespace
}  // namespace kestrova::desktop::update
