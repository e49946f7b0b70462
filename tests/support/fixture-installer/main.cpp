// kestrova-fixture-installer: the installer front end of the tests. A copy of this program carries
// its version block (".kestrova.version", as a downloaded update is checked) and, in the section
// ".kestrova.payload", its package zipped: the package folder with "setup-package.json" at its top.
// It drives the setup program (KESTROVA_FIXTURE_SETUP, else the one the build made) as an
// installer would, one run per step, each with its result file:
//
//   kestrova-fixture-installer --program P --application A --market M     a first install
//   kestrova-fixture-installer /UPDATE /R /WAITPID=N                      an update
//
// An update waits until process N has ended, then finds the installation of the package's instance
// (the registry store's InstallLocation, its ".kestrova-install.json") and runs inspect, prepare,
// the staging from the payload and commit, with cancel when a step after prepare fails; what an
// earlier run killed half-way left, the inspection settles first. With /R it then starts the committed
// program detached and ends.
//
// KESTROVA_FIXTURE_INSTALLER_RECORD names a record file, rewritten whole after every step: {"argv",
// "cwd", "steps": [{"step", "exit" (null while it runs), "keys"}], "started" (the pid /R started,
// or null), "error" (why it stopped, or null)}; its work folder lies beside it. Without a payload the
// installer only records.

#include <elf.h>
#include <sys/poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/install/inspection.hpp"
#include "kestrova/install/recovery.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova::test_support::SetupFolders;
using kestrova::test_support::SetupFrontEnd;
using kestrova::test_support::SetupRun;
using kestrova::test_support::SetupRunner;

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class Record {
 public:
  Record(const std::vector<std::string>& argv) {
    record_["argv"] = argv;
    record_["cwd"] = fs::current_path().string();
    record_["steps"] = nlohmann::json::array();
    record_["started"] = nullptr;
    record_["error"] = nullptr;
    path_ = variable("KESTROVA_FIXTURE_INSTALLER_RECORD");
    write();
  }

  void begin(const std::string& step) {
    record_["steps"].push_back({{"step", step}, {"exit", nullptr}, {"keys", nlohmann::json::object()}});
    write();
  }
  void end(const SetupRun& run) {
    auto& step = record_["steps"].back();
    step["exit"] = run.exit_code ? nlohmann::json(*run.exit_code) : nlohmann::json(nullptr);
    if (auto result = run.result()) step["keys"] = *result;
    write();
  }
  void started(pid_t pid) {
    record_["started"] = pid;
    write();
  }
  int fail(const std::string& why) {
    record_["error"] = why;
    write();
    std::cerr << "kestrova-fixture-installer: " << why << "\n";
    return 1;
  }

 private:
  // Whole, through a temporary file renamed over the record.
  void write() {
    if (!path_) return;
    const fs::path temporary = fs::path(*path_ + ".tmp");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << record_.dump();
    }
    std::error_code ignored;
    fs::rename(temporary, *path_, ignored);
  }

  nlohmann::json record_;
  std::optional<std::string> path_;
};

// The bytes of the section `name` of this program, none without one.
std::optional<std::string> own_section(const std::string& name) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](std::size_t index) {
    Elf64_Shdr shdr;
    std::memcpy(&shdr, image.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof shdr);
    return shdr;
  };
  if (header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size()) return std::nullopt;
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr shdr = section(i);
    const char* text = image.data() + names.sh_offset + shdr.sh_name;
    if (name == text && shdr.sh_type != SHT_NOBITS && shdr.sh_offset + shdr.sh_size <= image.size()) {
      return image.substr(shdr.sh_offset, shdr.sh_size);
    }
  }
  return std::nullopt;
}

// The zip's files below `folder`, modes kept.
std::optional<std::string> unpack(const std::string& bytes, const fs::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return "the payload is no zip";
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return "the payload is no zip";
  }
  std::optional<std::string> failure;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !failure; ++i) {
    const std::string name = zip_get_name(archive, i, 0);
    const fs::path target = folder / name;
    if (name.ends_with("/")) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) {
      failure = "cannot read " + name;
      break;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    char buffer[65536];
    zip_int64_t got;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) out.write(buffer, got);
    zip_fclose(file);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0) {
      out.close();
      fs::permissions(target, static_cast<fs::perms>((attributes >> 16) & 07777), fs::perm_options::replace);
    }
  }
  zip_close(archive);
  return failure;
}

// Until process `pid` has ended (at once when it is gone already).
void wait_for(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

struct Options {
  bool update = false;
  bool restart = false;
  std::optional<pid_t> wait_pid;
  std::optional<fs::path> program, application, market;
};

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<fs::path> {
      if (i + 1 >= args.size()) return std::nullopt;
      return fs::path(args[++i]);
    };
    if (arg == "/UPDATE") {
      options.update = true;
    } else if (arg == "/R") {
      options.restart = true;
    } else if (arg.starts_with("/WAITPID=")) {
      options.wait_pid = static_cast<pid_t>(std::stol(arg.substr(9)));
    } else if (arg == "--program") {
      options.program = value();
    } else if (arg == "--application") {
      options.application = value();
    } else if (arg == "--market") {
      options.market = value();
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Runs one step with its record.
SetupRun step(Record& record, const std::string& name, const std::function<SetupRun()>& run) {
  record.begin(name);
  SetupRun done = run();
  record.end(done);
  return done;
}

bool succeeded(const SetupRun& run) {
  auto result = run.result();
  return run.exit_code == 0 && result && result->contains("status") && result->at("status") == "ok";
}

std::string failure_of(const std::string& name, const SetupRun& run) {
  auto result = run.result();
  if (result && result->contains("error")) return name + ": " + result->at("error");
  return name + " ended with " + (run.exit_code ? std::to_string(*run.exit_code) : std::string("a signal"));
}

int install(Record& record, const Options& options, const fs::path& work) {
  auto payload = own_section(".kestrova.payload");
  if (!payload) return 0;
  const fs::path package = work / "package";
  if (auto failed = unpack(*payload, package)) return record.fail(*failed);
  const fs::path manifest = package / "setup-package.json";
  std::ifstream in(manifest);
  const nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
  if (!description.is_object() || !description.contains("instance")) return record.fail("no package manifest");
  const std::string instance = description.at("instance").get<std::string>();

  SetupFolders folders;
  if (options.update) {
    if (options.wait_pid) wait_for(*options.wait_pid);
    // As an installer finds it, without judging it: a run killed half-way through may have left
    // the program folder and its records in any state, which the setup program settles itself.
    auto registry = kestrova::install::registry_access::user_registry(variable);
    auto program = kestrova::install::recovery::registered_program(*registry, instance);
    if (!program) return record.fail("no installation of " + instance);
    auto application = kestrova::install::recovery::recorded_application(*program, instance);
    if (!application) return record.fail("no install record in " + program->string());
    folders.program = *program;
    folders.application = *application;
    auto market = kestrova::install::inspection::resolve_market_location(
        folders.application, folders.application / "market-data", instance);
    if (!market) return record.fail(market.error());
    folders.market = *market;
  } else {
    if (!options.program || !options.application || !options.market) return record.fail("the folders are missing");
    folders = SetupFolders{*options.program, *options.application, *options.market};
  }

  const fs::path setup = variable("KESTROVA_FIXTURE_SETUP").value_or(KESTROVA_SETUP_PATH);
  SetupRunner runner(setup, work / "setup");
  // The setup program works on the user's own registry store.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    if (auto value = variable(name)) {
      runner.environment[name] = *value;
    } else {
      runner.environment.erase(name);
    }
  }
  const SetupFrontEnd front(runner);
  SetupRun inspected = step(record, "inspect", [&] { return front.inspect(manifest, folders); });
  if (!succeeded(inspected)) return record.fail(failure_of("inspect", inspected));
  SetupRun prepared = step(record, "prepare", [&] { return front.prepare(manifest, folders); });
  if (!succeeded(prepared)) return record.fail(failure_of("prepare", prepared));
  const auto keys = *prepared.result();
  const fs::path job = keys.at("job");
  auto cancel = [&](const std::string& why) {
    (void)step(record, "cancel", [&] { return front.cancel(job); });
    return record.fail(why);
  };
  try {
    SetupFrontEnd::stage(manifest, keys.at("stage"));
  } catch (const std::exception& error) {
    return cancel(std::string("stage: ") + error.what());
  }
  SetupRun committed = step(record, "commit", [&] { return front.commit(job); });
  if (!succeeded(committed)) return cancel(failure_of("commit", committed));

  if (options.restart) {
    const fs::path program = folders.program / description.at("executable").get<std::string>();
    auto started = kestrova::platform::spawn_detached(program, {});
    if (!started) return record.fail("start: " + started.error().message());
    record.started(*started);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  Record record(args);
  auto options = parse(args);
  if (!options) return record.fail("unknown arguments");
  // Beside the record, so that a test removes what a killed installer leaves; else temporary.
  const auto record_path = variable("KESTROVA_FIXTURE_INSTALLER_RECORD");
  const fs::path work = record_path ? fs::path(*record_path + "." + std::to_string(::getpid()) + ".work")
                                    : fs::temp_directory_path() / ("kestrova-fixture-installer-" +
                                                                   std::to_string(::getpid()) + "-" +
                                                                   std::to_string(std::random_device{}()));
  int code = 1;
  try {
    code = install(record, *options, work);
  } catch (const std::exception& error) {
    code = record.fail(error.what());
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return code;
}
