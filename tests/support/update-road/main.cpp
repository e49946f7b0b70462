// Packs the two desktop versions of the update road, once per suite run (the test UpdateRoad.Pack,
// CTest fixture "update_road"):
//   kestrova-update-road-packer OUT DESKTOP TOOL_HOST WEB_EXTENSION SERVICE_HOST
// Both packages hold the same four files: the desktop DESKTOP stripped as "kestrova-desktop"
// with its version block set (0.3.3, then 0.3.4), the tool host TOOL_HOST stripped, the window's
// web-process extension WEB_EXTENSION stripped into "web-extensions/", and a
// "desktop-release.json" naming the update endpoint on SERVICE_HOST, a signing key made here and
// the extra root OUT/release-ca.pem (the road writes the release fixture's authority there before
// it starts the desktop). Written into OUT (replaced):
//   key/                      the minisign key pair
//   instance                  the packages' instance (fixture-update-road-<8 hex digits>)
//   v1/installer              the fixture installer carrying 0.3.3 (a first install)
//   v2/package/               the 0.3.4 package folder, as the installed folder must be afterwards
//   v2/installer              the fixture installer carrying 0.3.4, with its version block
//   v2/installer.minisig      its signature, for the release fixture's --publish-update

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"

namespace fs = std::filesystem;
namespace support = kestrova::test_support;

namespace {

// The packages' instance, new for each packing: two suites on one machine
// (or a desktop of an earlier run still ending) never share the installed
// desktop's instance, whose single-instance name and data follow it.
const std::string kInstance = [] {
  std::random_device random;
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return std::string("fixture-update-road-") + suffix;
}();
// The packages' own version block is as large as the one the build compiles in.
constexpr int kBlockSize = 1024;

std::string read_all(const fs::path& path) {
  auto bytes = support::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return *bytes;
}

// `program` stripped, with `block` (when given) as its version block.
std::string stripped(const fs::path& program, const fs::path& scratch, const std::optional<fs::path>& block) {
  const fs::path copy = scratch / program.filename();
  std::vector<std::string> arguments{"objcopy", "--strip-all"};
  if (block) arguments.push_back("--update-section"), arguments.push_back(".kestrova.version=" + block->string());
  arguments.push_back(program.string());
  arguments.push_back(copy.string());
  support::run_program(arguments);
  std::string bytes = read_all(copy);
  fs::remove(copy);
  return bytes;
}

nlohmann::json own_block(const std::string& version) {
  return {
      {"translations", {{0x0804, 0x04b0}}},
      {"tables",
       {{{"translation", "080404b0"},
         {"strings",
          {{{"key", "ProductName"}, {"value", "Kestrova"}, {"nuls", 1}},
           {{"key", "ProductVersion"}, {"value", version}, {"nuls", 1}}}}}}},
      {"size", kBlockSize},
  };
}

struct Inputs {
  fs::path out, desktop, tool_host, web_extension;
  std::string service_host;
  std::string public_key;
};

support::SetupPackageSpec package_of(const Inputs& in, const std::string& version) {
  const fs::path scratch = in.out / "scratch";
  fs::create_directories(scratch);
  support::write_file(scratch / "block.bin", support::version_block(own_block(version)));
  support::SetupPackageSpec spec;
  spec.version = version;
  spec.instance = kInstance;
  spec.files["kestrova-desktop"] = stripped(in.desktop, scratch, scratch / "block.bin");
  spec.files["kestrova-tool-host"] = stripped(in.tool_host, scratch, std::nullopt);
  spec.files["web-extensions/" + in.web_extension.filename().string()] = stripped(in.web_extension, scratch, std::nullopt);
  const nlohmann::ordered_json release = {
      {"update_endpoint", "https://" + in.service_host + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"},
      {"update_public_key", in.public_key},
      {"ca_file", (in.out / "release-ca.pem").string()},
  };
  spec.files["desktop-release.json"] = release.dump(2) + "\n";
  // Small room figures: the road's folders lie on the shared temporary volume.
  spec.research_bytes = 1'000'000;
  spec.free_market_bytes = 1'000'000;
  spec.webview_bytes = 1'000'000;
  spec.helper_bytes = 0;
  fs::remove_all(scratch);
  return spec;
}

// The package folder of `spec` in `folder`, its programs runnable.
fs::path write_package(const support::SetupPackageSpec& spec, const fs::path& folder) {
  const fs::path manifest = support::build_setup_package(folder, spec);
  fs::permissions(folder / "kestrova-tool-host", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  return manifest;
}

// The installer of the package in `folder`, its version block naming the package's budget.
void write_installer(const support::SetupPackageSpec& spec, const fs::path& folder, const fs::path& installer) {
  const auto manifest = nlohmann::ordered_json::parse(read_all(folder / "setup-package.json"));
  support::write_fixture_installer(
      support::installer_description(spec.product_name, spec.version, spec.instance, manifest.at("budget").dump()),
      installer, folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: kestrova-update-road-packer OUT DESKTOP TOOL_HOST WEB_EXTENSION SERVICE_HOST\n";
    return 2;
  }
  try {
    Inputs in{argv[1], argv[2], argv[3], argv[4], argv[5], ""};
    fs::remove_all(in.out);
    fs::create_directories(in.out);
    const support::MinisignKey key(in.out / "key");
    in.public_key = key.public_key();
    support::write_file(in.out / "instance", kInstance);

    // 0.3.3: only its installer is kept (the package folder is its payload).
    const support::SetupPackageSpec v1 = package_of(in, "0.3.3");
    write_package(v1, in.out / "v1" / "package");
    write_installer(v1, in.out / "v1" / "package", in.out / "v1" / "installer");
    fs::remove_all(in.out / "v1" / "package");

    const support::SetupPackageSpec v2 = package_of(in, "0.3.4");
    write_package(v2, in.out / "v2" / "package");
    const fs::path installer = in.out / "v2" / "installer";
    write_installer(v2, in.out / "v2" / "package", installer);
    support::run_program({"minisign", "-S", "-s", (key.folder() / "key.sec").string(), "-m", installer.string(), "-x",
                          installer.string() + ".minisig", "-t", "kestrova 0.3.4"});
    std::cout << "packed 0.3.3 and 0.3.4 of " << kInstance << " into " << in.out.string() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "kestrova-update-road-packer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
