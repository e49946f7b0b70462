/*
 * Checks that the webview runtime counts as ready only when an installed amd64 package and a
 * loadable library file are both found. The fixture builds a throwaway package database, linker
 * configuration and library folder, and its tests pass those paths to the probe through
 * `sources_`. SetUp leaves the library in place but writes no package database, so each fixture
 * test supplies its own. The last test bypasses the fixture and probes the host.
 */
#include "kestrova/install/webview_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;
using test_support::write_file;

std::string stanza(std::string_view package, std::string_view architecture, std::string_view status,
                   std::string_view version) {
  std::string text = "Package: " + std::string(package) + "\nStatus: " + std::string(status) +
                     "\nPriority: optional\nArchitecture: " + std::string(architecture) + "\n";
  // An empty `version` leaves the whole field out, rather than writing "Version: " with nothing
  // after it.
  if (!version.empty()) text += "Version: " + std::string(version) + "\n";
  // The continuation lines start with a space and the stanza ends in one newline, so joining two
  // stanzas with "\n" yields the blank line that separates them.
  return text + "Description: Web content engine library for GTK\n long description line\n .\n more\n";
}

const std::string kOther = stanza("libgtk-3-0", "amd64", "install ok installed", "3.24.38-2");
const std::string kInstalled = stanza("libwebkit2gtk-4.1-0", "amd64", "install ok installed", "2.50.6-1~deb12u2");

// A machine of its own: the package database, the linker's configuration with an included file,
// and a library folder that the included file names.
class WebviewProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.package_status = folder_ / "status";
    sources_.linker_config = folder_ / "etc" / "ld.so.conf";
    sources_.default_library_folders = {folder_ / "default-lib"};
    write_file(sources_.linker_config, "# system\ninclude ld.so.conf.d/*.conf\n");
    write_file(folder_ / "etc" / "ld.so.conf.d" / "arch.conf", "# multiarch\n" + (folder_ / "lib").string() + "  \n");
    // The name does not match `*.conf`, so `other` must stay unsearched; a later test puts a
    // library there to prove it.
    write_file(folder_ / "etc" / "ld.so.conf.d" / "skipped.txt", (folder_ / "other").string() + "\n");
    write_file(folder_ / "lib" / "libwebkit2gtk-4.1.so.0.19.9", "ELF");
    // The link target is relative, so it resolves inside `lib`; the file written just before is
    // what it reaches.
    fs::create_symlink("libwebkit2gtk-4.1.so.0.19.9", folder_ / "lib" / kWebviewLibrary);
  }

  TemporaryFolder folder_;
  WebviewSources sources_;
};

TEST_F(WebviewProbe, ReadyWithAnInstalledPackageAndAFoundLibrary) {
  // Installed stanzas on both sides show that the version comes from the matching one:
  // 2.50.6-1~deb12u2, not 3.24.38-2.
  write_file(sources_.package_status, kOther + "\n" + kInstalled + "\n" + kOther);
  const WebviewRuntime runtime = probe_webview_runtime(sources_);
  EXPECT_TRUE(runtime.ready);
  EXPECT_EQ(runtime.version, "2.50.6-1~deb12u2");
}

TEST_F(WebviewProbe, NotReadyWithoutEitherPart) {
  struct Case {
    std::string name;
    std::string status;  // empty: no database at all
  };
  const std::vector<Case> cases = {
      {"no package database", ""},
      {"no stanza of the package", kOther},
      {"removed, its configuration kept",
       stanza("libwebkit2gtk-4.1-0", "amd64", "deinstall ok config-files", "2.50.6-1~deb12u2")},
      {"half installed", stanza("libwebkit2gtk-4.1-0", "amd64", "install ok half-installed", "2.50.6-1~deb12u2")},
      {"installed for i386 only", stanza("libwebkit2gtk-4.1-0", "i386", "install ok installed", "2.50.6-1~deb12u2")},
      {"an empty Version", stanza("libwebkit2gtk-4.1-0", "amd64", "install ok installed", "")},
      {"another version of the library", stanza("libwebkit2gtk-4.0-37", "amd64", "install ok installed", "2.50.6")},
  };
  for (const Case& c : cases) {
    // Clears the previous case's database; removing a missing file just returns false, so the
    // first case passes through here too.
    fs::remove(sources_.package_status);
    if (!c.status.empty()) write_file(sources_.package_status, kOther + "\n" + c.status);
    const WebviewRuntime runtime = probe_webview_runtime(sources_);
    EXPECT_FALSE(runtime.ready) << c.name;
    EXPECT_EQ(runtime.version, "") << c.name;
  }
}

TEST_F(WebviewProbe, TheLibraryMustResolveToAFileInTheLinkersFolders) {
  write_file(sources_.package_status, kInstalled);
  fs::remove(folder_ / "lib" / "libwebkit2gtk-4.1.so.0.19.9");
  EXPECT_FALSE(probe_webview_runtime(sources_).ready) << "a dangling link";
  // Removes the dangling link itself, freeing the name for a folder.
  fs::remove(folder_ / "lib" / kWebviewLibrary);
  fs::create_directories(folder_ / "lib" / kWebviewLibrary);
  EXPECT_FALSE(probe_webview_runtime(sources_).ready) << "a folder of that name";
  write_file(folder_ / "other" / kWebviewLibrary, "ELF");
  EXPECT_FALSE(probe_webview_runtime(sources_).ready) << "only a file the configuration does not include";
  // The folder of that name is still in `lib`, so the search must go past it to succeed here.
  write_file(folder_ / "default-lib" / kWebviewLibrary, "ELF");
  EXPECT_TRUE(probe_webview_runtime(sources_).ready) << "the default folders come after the configured ones";
}

// This machine runs the desktop, so its own database and linker find the runtime.
TEST(WebviewProbeOfThisMachine, FindsTheInstalledRuntime) {
  EXPECT_TRUE(probe_webview_runtime().ready);
}

}  // namespace
}  // namespace kestrova::install
