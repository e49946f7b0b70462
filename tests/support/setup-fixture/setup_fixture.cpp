/*
 * Builds fixture packages, runs a setup program on them as a child process and judges what it
 * wrote. A SetupPackageSpec serves both sides: build_setup_package writes it to disk, and
 * setup_program_tree gives the tree to compare with file_tree after an install. SetupFrontEnd
 * turns its subcommands into SetupRunner calls, whose result file is decoded strictly, and install
 * chains inspect, prepare, stage and commit. Runs of one runner share the output and result files
 * in its work folder, so they must follow one another.
 */
#include "kestrova/test_support/setup_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::test_support {

namespace fs = std::filesystem;

namespace {

// Takes the budget figure as an argument so that setup_program_bytes can try several. The ordered
// JSON keeps the keys as inserted and the map sorts the paths, so equal specs give the same bytes;
// the closing newline counts towards the manifest's size.
std::string setup_manifest_with(const SetupPackageSpec& spec, std::uint64_t program_bytes) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, content] : spec.files) {
    files[path] = {{"sha256", base::sha256_hex(content)}, {"size_bytes", content.size()}};
  }
  const nlohmann::ordered_json manifest = {
      {"schema", 1},
      {"version", spec.version},
      {"product_name", spec.product_name},
      {"instance", spec.instance},
      {"executable", spec.executable},
      {"files", files},
      {"budget",
       {{"schema", 1},
        {"program_bytes", program_bytes},
        {"research_bytes", spec.research_bytes},
        {"free_market_bytes", spec.free_market_bytes},
        {"webview_bytes", spec.webview_bytes},
        {"helper_bytes", spec.helper_bytes},
        {"evidence", spec.evidence}}},
  };
  return manifest.dump(2) + "\n";
}

// The bytes of an installed folder without the manifest.
std::uint64_t setup_bytes_without_manifest(const SetupPackageSpec& spec) {
  // The uninstaller is missing from `files`, so it is counted here; the default one adds 17 bytes.
  std::uint64_t total = spec.uninstaller.size();
  for (const auto& [path, content] : spec.files) total += content.size();
  return total;
}

// Reads one UTF-16LE scalar, refusing lone surrogates.
std::optional<char32_t> setup_next_scalar(std::string_view bytes, std::size_t& at) {
  const auto unit = [&](std::size_t i) {
    // Low byte first. Without the unsigned cast, a byte such as 0xFF would be sign-extended where
    // char is signed and spoil the unit.
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  const char32_t first = unit(at);
  at += 2;
  if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
  if (first < 0xD800 || first > 0xDBFF) return first;
  if (at + 2 > bytes.size()) return std::nullopt;
  const char32_t second = unit(at);
  if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
  at += 2;
  // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

}  // namespace

TemporaryFolder::TemporaryFolder(std::string_view prefix, bool in_memory) {
  std::error_code error;
  const fs::path base =
      in_memory && fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // mkdtemp replaces the six X in place, so it needs a writable buffer, which then holds the name
  // of the folder.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code error;
  fs::remove_all(path_, error);
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or write leaves the stream failed, so this one check after the flush covers all
  // three.
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // An empty file makes this insertion set failbit on `text`, but str() still answers "", so it
  // stays distinct from an unreadable one.
  text << file.rdbuf();
  return text.str();
}

SetupPackageSpec setup_package_v1(std::string instance) {
  SetupPackageSpec spec;
  spec.instance = std::move(instance);
  spec.files = {
      {"kestrova-desktop", "#!/bin/sh\necho 'Kestrova 1.0.0'\n"},
      {"resources/app.txt", "application resources, first edition\n"},
      {"resources/关于.txt", "关于本程序\n"},
      {"runtime/tool/readme.md", "# tool\n"},
      {"obsolete.txt", "dropped by the next version\n"},
  };
  return spec;
}

SetupPackageSpec setup_package_v2(std::string instance) {
  SetupPackageSpec spec = setup_package_v1(std::move(instance));
  spec.version = "1.1.0";
  spec.files["kestrova-desktop"] = "#!/bin/sh\necho 'Kestrova 1.1.0'\n";
  spec.files["resources/app.txt"] = "application resources, second edition\n";
  spec.files.erase("obsolete.txt");
  spec.files["resources/new.txt"] = "new in 1.1.0\n";
  return spec;
}

std::uint64_t setup_program_bytes(const SetupPackageSpec& spec) {
  if (spec.program_bytes) return *spec.program_bytes;
  // The manifest counts itself: settle the figure whose manifest has that many bytes in all.
  const std::uint64_t base = setup_bytes_without_manifest(spec);
  std::uint64_t total = base;
  // The figure changes the manifest only through its number of digits, so this settles quickly.
  // With 200 bytes of files and a manifest of 900 bytes for a three-digit figure, the rounds give
  // 1100, then 1101 as the fourth digit adds a byte, then 1101 again, which is returned.
  for (int round = 0; round < 8; ++round) {
    const std::uint64_t next = base + setup_manifest_with(spec, total).size();
    if (next == total) return total;
    total = next;
  }
  throw std::logic_error("the manifest's own size does not settle");
}

std::string setup_manifest_text(const SetupPackageSpec& spec) {
  return setup_manifest_with(spec, setup_program_bytes(spec));
}

fs::path build_setup_package(const fs::path& folder, const SetupPackageSpec& spec) {
  for (const auto& [path, content] : spec.files) {
    write_file(folder / path, content);
    // The executable is recognised by its path in `files`; if none equals it, no listed file
    // becomes runnable. Adding the bits keeps the read and write bits that the file was created
    // with.
    if (path == spec.executable) {
      fs::permissions(folder / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
  }
  // The folder is not cleared first: files left from an earlier package stay, and stage would copy
  // them along.
  write_file(folder / "uninstall", spec.uninstaller);
  fs::permissions(folder / "uninstall", fs::perms::owner_exec, fs::perm_options::add);
  write_file(folder / "setup-package.json", setup_manifest_text(spec));
  return folder / "setup-package.json";
}

std::map<std::string, std::string> file_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  if (!fs::is_directory(root, error)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    // A file that cannot be read keeps its place under a marker, so a comparison of trees shows it
    // instead of missing it.
    tree[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path()).value_or("<unreadable>");
  }
  return tree;
}

std::map<std::string, std::string> setup_program_tree(const SetupPackageSpec& spec) {
  std::map<std::string, std::string> tree = spec.files;
  tree["uninstall"] = spec.uninstaller;
  tree["setup-package.json"] = setup_manifest_text(spec);
  return tree;
}

std::expected<SetupResult, std::string> decode_setup_result(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return std::unexpected("no byte-order mark FF FE");
  if (bytes.size() % 2 != 0) return std::unexpected("an odd number of bytes");
  // The last element is the line being read, and CR LF opens the next one. So "[result]" and
  // "a=1", both ended properly, leave three elements, the third empty; it is dropped below.
  std::vector<std::string> lines(1);
  bool after_cr = false;
  for (std::size_t at = 2; at < bytes.size();) {
    const auto scalar = setup_next_scalar(bytes, at);
    if (!scalar) return std::unexpected("a lone surrogate");
    if (after_cr) {
      if (*scalar != U'\n') return std::unexpected("a CR not followed by LF");
      after_cr = false;
      lines.emplace_back();
      continue;
    }
    if (*scalar == U'\r') {
      after_cr = true;
    } else if (*scalar == U'\n') {
      return std::unexpected("an LF without CR");
    } else if (*scalar == U'\0') {
      return std::unexpected("a NUL character");
    } else {
      base::append_utf8(lines.back(), *scalar);
    }
  }
  if (after_cr) return std::unexpected("a CR at the end");
  if (!lines.back().empty()) return std::unexpected("the last line does not end in CR LF");
  lines.pop_back();
  if (lines.empty() || lines.front() != "[result]") return std::unexpected("the first line is not [result]");
  SetupResult values;
  std::string previous;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t equals = lines[i].find('=');
    // The first "=" splits the line: "a=b=c" has the key "a" and the value "b=c", and "a=" has an
    // empty value.
    if (equals == std::string::npos || equals == 0) return std::unexpected("not a key=value line: " + lines[i]);
    std::string key = lines[i].substr(0, equals);
    // Refusing equal keys too rules out duplicates, so the emplace below cannot drop a value.
    // std::string compares chars as unsigned bytes, which is the byte order wanted.
    if (i > 1 && key <= previous) return std::unexpected("keys out of order at " + key);
    previous = key;
    values.emplace(std::move(key), lines[i].substr(equals + 1));
  }
  return values;
}

std::expected<SetupResult, std::string> SetupRun::result() const {
  if (!result_bytes) return std::unexpected("no result file");
  return decode_setup_result(*result_bytes);
}

std::string SetupRun::error() const {
  const auto decoded = result();
  if (!decoded) return "no result (" + decoded.error() + "): " + err;
  if (const auto found = decoded->find("error"); found != decoded->end()) return found->second;
  return "";
}

SetupRunner::SetupRunner(fs::path program, fs::path work) : program_(std::move(program)), work_(std::move(work)) {
  fs::create_directories(work_);
  environment["HOME"] = work_.string();
  environment["XDG_CONFIG_HOME"] = (work_ / "config").string();
}

SetupRun SetupRunner::run(const std::vector<std::string>& arguments, std::optional<fs::path> result) const {
  platform::SpawnOptions options;
  options.program = program_;
  options.args = arguments;
  for (const auto& [name, value] : environment) options.environment.set(name, value);
  options.working_directory = work_;
  options.stdin_file = "/dev/null";
  // Files instead of pipes: the child cannot block on a full pipe while this process waits for it,
  // and the output is read after its end.
  options.stdout_file = work_ / "stdout.txt";
  options.stderr_file = work_ / "stderr.txt";
  auto spawned = platform::spawn_process(options);
  if (!spawned) throw std::runtime_error("cannot start " + program_.string() + ": " + spawned.error().message());
  auto status = spawned->process.wait();
  if (!status) throw std::runtime_error("cannot wait for " + program_.string());
  SetupRun run;
  run.exit_code = status->code;
  run.signal = status->signal;
  run.out = read_file(work_ / "stdout.txt").value_or("");
  run.err = read_file(work_ / "stderr.txt").value_or("");
  // Read by this process, so a relative path counts from its own working folder, not from the
  // child's.
  if (result) run.result_bytes = read_file(*result);
  return run;
}

SetupRun SetupRunner::run_with_result(const std::vector<std::string>& arguments) const {
  // Otherwise a run that writes no result would be judged by the file of the run before. A missing
  // file is no error here.
  fs::remove(result_path());
  std::vector<std::string> full = {"--result", result_path().string()};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return run(full, result_path());
}

namespace {

std::vector<std::string> setup_folder_arguments(const fs::path& manifest, const SetupFolders& folders) {
  return {"--package", manifest.string(), "--program", folders.program.string(), "--application",
          folders.application.string(), "--market", folders.market.string()};
}

std::vector<std::string> setup_with_command(std::string command, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), std::move(command));
  return arguments;
}

bool setup_run_ok(const SetupRun& run) {
  const auto result = run.result();
  // A run ended by a signal has no exit code, and an empty optional never equals 0, so it fails
  // here whatever its result file says.
  return run.exit_code == 0 && result && result->contains("status") && result->at("status") == "ok";
}

}  // namespace

// install stops at the first failed run, so three runs mean that inspect and prepare succeeded,
// and the last, commit, is the one left to check.
bool SetupInstall::ok() const { return !runs.empty() && runs.size() == 3 && setup_run_ok(runs.back()); }

std::string SetupInstall::error() const {
  return runs.empty() ? "no run" : runs.back().error();
}

SetupRun SetupFrontEnd::inspect(const fs::path& manifest, const SetupFolders& folders) const {
  return runner_.run_with_result(setup_with_command("inspect", setup_folder_arguments(manifest, folders)));
}

SetupRun SetupFrontEnd::prepare(const fs::path& manifest, const SetupFolders& folders) const {
  return runner_.run_with_result(setup_with_command("prepare", setup_folder_arguments(manifest, folders)));
}

SetupRun SetupFrontEnd::commit(const fs::path& job) const {
  return runner_.run_with_result({"commit", "--job", job.string()});
}

SetupRun SetupFrontEnd::cancel(const fs::path& job) const {
  return runner_.run_with_result({"cancel", "--job", job.string()});
}

SetupRun SetupFrontEnd::recover(const fs::path& application, std::string_view instance) const {
  return runner_.run_with_result({"recover", "--application", application.string(), "--instance", std::string(instance)});
}

void SetupFrontEnd::stage(const fs::path& manifest, const fs::path& stage) {
  fs::create_directories(stage);
  fs::copy(manifest.parent_path(), stage, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

SetupInstall SetupFrontEnd::install(const fs::path& manifest, const SetupFolders& folders) const {
  SetupInstall install;
  install.runs.push_back(inspect(manifest, folders));
  if (!setup_run_ok(install.runs.back())) return install;
  install.runs.push_back(prepare(manifest, folders));
  if (!setup_run_ok(install.runs.back())) return install;
  const SetupResult prepared = *install.runs.back().result();
  if (!prepared.contains("job") || !prepared.contains("stage")) throw std::runtime_error("prepare reported no job");
  // Set before staging and commit, so that the caller still has the job folder, for example for
  // cancel, when the commit fails.
  install.job = fs::path(prepared.at("job"));
  stage(manifest, fs::path(prepared.at("stage")));
  install.runs.push_back(commit(*install.job));
  return install;
}

}  // namespace kestrova::test_support
