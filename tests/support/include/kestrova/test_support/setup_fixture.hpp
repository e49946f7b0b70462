#pragma once

// What the setup program's tests share: installer packages built from file contents (a manifest
// with the real SHA-256s and sizes), a runner of the setup program as a child process, and a strict
// reader of its result file. None of it uses the product's own manifest or result code, so that a
// fault there cannot hide itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test_support {

// A fresh folder under the temporary folder, removed with everything in it when the object goes.
// `in_memory` puts it under /dev/shm where the machine has one, for runs whose many writes need no
// flushes to a disk (a killed process leaves its writes in the page cache either way).
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix = "kestrova-test", bool in_memory = false);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating its folders; reads a whole file (nullopt when it cannot).
void write_file(const std::filesystem::path& path, std::string_view content);
std::optional<std::string> read_file(const std::filesystem::path& path);

// An installer package: the listed program files, the uninstaller and the budget.
struct SetupPackageSpec {
  std::string version = "1.0.0";
  std::string product_name = "Kestrova Acceptance";
  std::string instance = "fixture-setup";
  std::string executable = "kestrova-desktop";
  // The listed files: "/"-separated path -> content. The executable is one of them.
  std::map<std::string, std::string> files;
  // The content of "uninstall", which the package holds but does not list.
  std::string uninstaller = "#!/bin/sh\nexit 0\n";
  // The budget. Without program_bytes it is exactly the bytes of an installed program folder: the
  // listed files, the uninstaller and the manifest itself.
  std::optional<std::uint64_t> program_bytes;
  std::uint64_t research_bytes = 100'000'000;
  std::uint64_t free_market_bytes = 200'000'000;
  std::uint64_t webview_bytes = 300'000'000;
  std::uint64_t helper_bytes = 1'000'000;
  std::string evidence = "measured on the fixture build";
};

// Version 1.0.0 of a small program of `instance`: the executable, a few resources (one with a
// Chinese name), a nested folder, and a file that version 2 drops.
SetupPackageSpec setup_package_v1(std::string instance);
// Version 1.1.0 over v1: the executable and a resource changed, "obsolete.txt" removed,
// "resources/new.txt" added, the rest unchanged.
SetupPackageSpec setup_package_v2(std::string instance);

// The program_bytes the manifest of `spec` carries.
std::uint64_t setup_program_bytes(const SetupPackageSpec& spec);

// Writes the package into `folder` (created when missing): every listed file (the executable
// runnable), "uninstall", and "setup-package.json". Answers the manifest's path.
std::filesystem::path build_setup_package(const std::filesystem::path& folder, const SetupPackageSpec& spec);

// The text of the manifest that build_setup_package writes.
std::string setup_manifest_text(const SetupPackageSpec& spec);

// Every file below `root` ("/"-separated path -> content); folders are not listed. Empty when
// `root` does not exist.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

// What an installed program folder of `spec` holds besides its install record: the listed files,
// "uninstall" and "setup-package.json".
std::map<std::string, std::string> setup_program_tree(const SetupPackageSpec& spec);

// The result file, read strictly: the byte-order mark FF FE, well-formed UTF-16LE, CR LF after
// every line, "[result]" first, then "key=value" lines with non-empty keys in strictly ascending
// byte order of their UTF-8 text, nothing else. The error says what is wrong.
using SetupResult = std::map<std::string, std::string>;
std::expected<SetupResult, std::string> decode_setup_result(std::string_view bytes);

// One run of the setup program.
struct SetupRun {
  std::optional<int> exit_code;  // none when a signal ended it
  std::optional<int> signal;
  std::string out;
  std::string err;
  std::optional<std::string> result_bytes;  // the result file after the run, when there is one

  // The decoded result file; an error when there is none or it is malformed.
  std::expected<SetupResult, std::string> result() const;
  // The result's "error" ("" when it has none), or what went wrong with the run itself.
  std::string error() const;
};

// Runs a setup program in a work folder of its own, its working folder. The child inherits this process's environment
// with `environment` set on top; by default HOME and XDG_CONFIG_HOME lead into the work folder, so
// that the user's registry store is never touched.
class SetupRunner {
 public:
  SetupRunner(std::filesystem::path program, std::filesystem::path work);

  std::map<std::string, std::string> environment;

  const std::filesystem::path& work() const { return work_; }
  // Where run_with_result lets the result file be written.
  std::filesystem::path result_path() const { return work_ / "result.ini"; }
  // The registry store folder the child uses by default.
  std::filesystem::path registry_folder() const { return work_ / "config" / "kestrova"; }

  // Runs the program with exactly `arguments`; `result` names the file to report on afterwards.
  SetupRun run(const std::vector<std::string>& arguments,
               std::optional<std::filesystem::path> result = std::nullopt) const;
  // Runs with "--result <result_path()>" before `arguments`, after removing an old result file.
  SetupRun run_with_result(const std::vector<std::string>& arguments) const;

 private:
  std::filesystem::path program_;
  std::filesystem::path work_;
};

// The folders an install is asked for.
struct SetupFolders {
  std::filesystem::path program;
  std::filesystem::path application;
  std::filesystem::path market;
};

// The outcome of a front end's install sequence: every run it made, in order, and the job folder
// that prepare reported (when it got so far).
struct SetupInstall {
  std::vector<SetupRun> runs;
  std::optional<std::filesystem::path> job;

  // Whether every run succeeded up to and including the commit.
  bool ok() const;
  // The result's "error" of the last run, or what went wrong with the run itself.
  std::string error() const;
};

// The installer front end's install sequence over a setup program, as an installer drives it: one
// run per subcommand, each with its result file. The fixture installer of the update tests is this
// sequence behind its command line.
class SetupFrontEnd {
 public:
  explicit SetupFrontEnd(const SetupRunner& runner) : runner_(runner) {}

  SetupRun inspect(const std::filesystem::path& manifest, const SetupFolders& folders) const;
  SetupRun prepare(const std::filesystem::path& manifest, const SetupFolders& folders) const;
  SetupRun commit(const std::filesystem::path& job) const;
  SetupRun cancel(const std::filesystem::path& job) const;
  SetupRun recover(const std::filesystem::path& application, std::string_view instance) const;

  // Places the package whose manifest is `manifest` into `stage`: every file of the manifest's
  // folder (the listed files, "uninstall" and "setup-package.json" at the top), modes kept.
  static void stage(const std::filesystem::path& manifest, const std::filesystem::path& stage);

  // inspect, prepare, stage (into the "stage" that prepare reported), commit; stops after the
  // first run that fails.
  SetupInstall install(const std::filesystem::path& manifest, const SetupFolders& folders) const;

 private:
  const SetupRunner& runner_;
};

}  // namespace kestrova::test_support
