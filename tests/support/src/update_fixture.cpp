/*
 * Builds test updates by driving command-line tools: JSON descriptions become version blocks,
 * objcopy puts those blocks and an optional zipped package into copies of ELF programs, and
 * minisign makes keys and signatures. Data passes between the steps as files under scratch names,
 * and run_program turns a tool's failure into an exception. Programs are finished under a scratch
 * name beside the target and then renamed onto it, so the target never holds a half-edited file.
 */
#include "kestrova/test_support/update_fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kestrova/base/base64.hpp"
#include "kestrova/test_support/release_packer.hpp"

namespace kestrova::test_support {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string; only a file that cannot be opened throws.
std::string update_fixture_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void update_fixture_write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A scratch name beside `target`, unique within the process.
fs::path update_fixture_scratch(const fs::path& target, std::string_view suffix) {
  // Atomic, so threads that ask at once get different numbers; the process id keeps parallel test
  // processes apart.
  static std::atomic<int> counter{0};
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
          std::string(suffix));
}

}  // namespace

void run_program(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument;
  std::vector<char*> argv;
  // The pointers refer into `arguments`, which therefore has to stay unchanged until execvp has
  // run.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot start " + line);
  if (child == 0) {
    // With standard input at /dev/null, a tool that asks a question reads end of file instead of
    // waiting on the terminal.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt waitpid before the child ends, so the wait is repeated.
  while (::waitpid(child, &status, 0) < 0) {
  }
  // Death by a signal counts as failure too, and a program that could not be executed arrives here
  // as exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + line);
}

std::string version_block(const nlohmann::json& description) {
  const fs::path scratch = update_fixture_scratch(fs::temp_directory_path() / "kestrova-version", ".json");
  // Only the last extension changes: ".kestrova-version.41.0.json" gives
  // ".kestrova-version.41.0.bin", so both names share one counter value.
  const fs::path block = fs::path(scratch).replace_extension(".bin");
  update_fixture_write(scratch, description.dump());
  run_program({KESTROVA_VERSION_BLOCK_PATH, scratch.string(), block.string()});
  std::string bytes = update_fixture_read(block);
  fs::remove(scratch);
  fs::remove(block);
  return bytes;
}

void write_versioned_program(const nlohmann::json& description, const fs::path& target) {
  const fs::path block = update_fixture_scratch(target, ".bin");
  update_fixture_write(block, version_block(description));
  const fs::path copy = update_fixture_scratch(target, ".elf");
  fs::copy_file("/usr/bin/true", copy, fs::copy_options::overwrite_existing);
  // Given a single file operand, objcopy rewrites that file in place, which is why it works on the
  // copy and not on /usr/bin/true.
  run_program({"objcopy", "--add-section", ".kestrova.version=" + block.string(), "--set-section-flags",
               ".kestrova.version=readonly", copy.string()});
  // Both names lie in one folder, so the rename stays on one file system and replaces an existing
  // target in one step.
  fs::rename(copy, target);
  fs::remove(block);
}

void write_fixture_installer(const nlohmann::json& description, const fs::path& target,
                             const std::optional<fs::path>& package) {
  const fs::path block = update_fixture_scratch(target, ".bin");
  update_fixture_write(block, version_block(description));
  const fs::path copy = update_fixture_scratch(target, ".elf");
  std::vector<std::string> arguments{"objcopy", "--strip-debug", "--add-section",
                                     ".kestrova.version=" + block.string(), "--set-section-flags",
                                     ".kestrova.version=readonly"};
  // The name is made even without a package; the file then never exists, and removing it at the
  // end does nothing.
  const fs::path payload = update_fixture_scratch(target, ".zip");
  if (package) {
    std::vector<release_packer::ZipEntry> entries;
    for (const auto& entry : fs::recursive_directory_iterator(*package)) {
      // Folders get no entry of their own; they survive only in the names of their files, so an
      // empty folder is lost.
      if (!entry.is_regular_file()) continue;
      release_packer::ZipEntry zipped;
      // Names are relative to the package root with forward slashes, such as
      // "web-extensions/a.so".
      zipped.name = entry.path().lexically_relative(*package).generic_string();
      zipped.content = update_fixture_read(entry.path());
      // 0100000 is the Unix type bit of a regular file; with permissions 0755 the mode becomes
      // 0100755, which keeps programs executable after unpacking.
      zipped.unix_mode = 0100000 | (static_cast<std::uint32_t>(entry.status().permissions()) & 07777);
      entries.push_back(std::move(zipped));
    }
    update_fixture_write(payload, release_packer::write_zip(entries));
    arguments.insert(arguments.end(), {"--add-section", ".kestrova.payload=" + payload.string(), "--set-section-flags",
                                       ".kestrova.payload=readonly"});
  }
  // The operands come last: the built installer is only read, and the result goes to the copy.
  arguments.insert(arguments.end(), {KESTROVA_FIXTURE_INSTALLER_PATH, copy.string()});
  run_program(arguments);
  fs::rename(copy, target);
  fs::remove(block);
  fs::remove(payload);
}

nlohmann::json installer_description(std::string_view product, std::string_view version, std::string_view instance,
                                     std::string_view budget) {
  // The table's key is the translation pair in hexadecimal, 0x0804 then 0x04b0, so the two must
  // change together. One NUL is stored after each value and counted in its length: "0.3.4" has
  // length 6.
  return {
      {"translations", {{0x0804, 0x04b0}}},
      {"tables",
       {{{"translation", "080404b0"},
         {"strings",
          {{{"key", "ProductName"}, {"value", product}, {"nuls", 1}},
           {{"key", "ProductVersion"}, {"value", version}, {"nuls", 1}},
           {{"key", "KestrovaInstance"}, {"value", instance}, {"nuls", 1}},
           {{"key", "KestrovaPlatform"}, {"value", "windows-x86_64"}, {"nuls", 1}},
           {{"key", "KestrovaInstallBudget"}, {"value", budget}, {"nuls", 1}}}}}}},
  };
}

std::string complete_budget_text(std::uint64_t program_bytes) {
  return R"({"schema":1,"program_bytes":)" + std::to_string(program_bytes) +
         R"(,"research_bytes":2000,"free_market_bytes":3000,"webview_bytes":4000,"helper_bytes":0,"evidence":"fixture build"})";
}

MinisignKey::MinisignKey(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  // -W makes a key without a password, so later signing asks for none, and -f overwrites a pair
  // already in the folder. The keys live only on disk, so the folder must outlast the object's
  // use.
  run_program({"minisign", "-G", "-W", "-f", "-p", (folder_ / "key.pub").string(), "-s", (folder_ / "key.sec").string()});
}

// Encodes the whole key file, its comment line included, not just the key line.
std::string MinisignKey::public_key() const { return base::base64_encode(update_fixture_read(folder_ / "key.pub")); }

std::string MinisignKey::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
  const fs::path file = update_fixture_scratch(folder_ / "data", "");
  // Appended rather than replaced, since replacing the extension would cut off the counter that
  // makes the name unique.
  const fs::path signature = fs::path(file).concat(".minisig");
  update_fixture_write(file, data);
  std::vector<std::string> arguments{"minisign", "-S", "-s", (folder_ / "key.sec").string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", std::string(trusted_comment)};
  // Position 2 is just after "-S", so the command starts "minisign -S -l -s"; -l signs the data
  // itself instead of its hash.
  if (legacy) arguments.insert(arguments.begin() + 2, "-l");
  run_program(arguments);
  std::string text = base::base64_encode(update_fixture_read(signature));
  fs::remove(file);
  fs::remove(signature);
  return text;
}

}  // namespace kestrova::test_support
