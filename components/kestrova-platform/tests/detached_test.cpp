// The detached start of a program that must outlive its starter (the installer of an update):
// checked on the process table, its descriptors and the lock its starter held.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "kestrova/platform/locks.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

bool detached_alive(pid_t pid) {
  auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The session id: field 6 of /proc/<pid>/stat.
pid_t detached_session(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  return session;
}

std::set<std::string> detached_descriptors(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class Detached : public ::testing::Test {
 protected:
  Detached() { fs::create_directories(folder); }
  ~Detached() override {
    if (started > 0) ::kill(started, SIGKILL);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Runs the starter, which starts `program` detached and exits; answers its one line.
  std::string start(const std::vector<std::string>& program) {
    SpawnOptions options;
    options.program = KESTROVA_DETACH_STARTER_PATH;
    options.args = {(folder / "runtime.lock").string()};
    options.args.insert(options.args.end(), program.begin(), program.end());
    auto spawned = spawn_process(options);
    EXPECT_TRUE(spawned) << spawned.error().message();
    if (!spawned) return {};
    spawned->pipes.stdin_fd.reset();
    // One line: the program holds the starter's standard output on.
    std::string line;
    char c = 0;
    while (::read(spawned->pipes.stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
    starter = spawned->process.pid();
    EXPECT_EQ(spawned->process.wait()->code, 0);
    if (line.starts_with("pid ")) started = std::stoi(line.substr(4));
    return line;
  }

  fs::path folder = fs::temp_directory_path() / ("kestrova-detached-" + std::to_string(::getpid()));
  pid_t starter = -1;
  pid_t started = -1;
};

TEST_F(Detached, TheProgramOutlivesItsStarterAndItsJobHoldingOnlyTheStandardStreams) {
  const std::string line = start({"/bin/sleep", "60"});
  ASSERT_TRUE(line.starts_with("pid ")) << line;
  // The starter has exited and its job's member has been ended with it; the program runs on.
  EXPECT_FALSE(detached_alive(starter));
  ASSERT_TRUE(detached_alive(started));
  EXPECT_NE(read_process_stat(started)->parent, starter);
  EXPECT_EQ(detached_session(started), started) << "it leads a session of its own";
  EXPECT_EQ(read_process_stat(started)->group, started);
  // Right after its start the program may still be loading its libraries
  // and its locale (a file open for a moment); what it inherited would stay.
  const std::set<std::string> streams = {"0", "1", "2"};
  for (int waited = 0; waited < 1000 && detached_descriptors(started) != streams; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(detached_descriptors(started), streams);
  // The starter's shared lock went with it: the exclusive lock can be had while the program runs.
  auto lock = File::open_or_create(folder / "runtime.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock_file(*lock, LockKind::exclusive, LockWait::fail_now));
  EXPECT_TRUE(detached_alive(started));
}

TEST_F(Detached, TheProgramCreatesFilesWithTheUsersMaskNotItsStartersPrivateOne) {
  // The starter, as a desktop does, makes what it creates private first.
  const mode_t before = ::umask(022);
  const std::string line = start({"/bin/sh", "-c", "umask > \"$0\"; : > \"$0.made\"", (folder / "mask").string()});
  ::umask(before);
  ASSERT_TRUE(line.starts_with("pid ")) << line;
  std::string mask;
  for (int waited = 0; waited < 1000 && !fs::exists(folder / "mask.made"); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream(folder / "mask") >> mask;
  EXPECT_EQ(mask, "0022");
  EXPECT_EQ(fs::status(folder / "mask.made").permissions(), fs::perms(0644));
}

TEST_F(Detached, AProgramThatCannotBeExecutedFailsWithItsExecError) {
  // An ELF file of the relocatable type, a file without any known format, and no file at all.
  std::ifstream in("/bin/true", std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(elf.size(), 18u);
  elf[16] = 1;  // e_type ET_REL
  elf[17] = 0;
  std::ofstream(folder / "relocatable", std::ios::binary) << elf;
  std::ofstream(folder / "text") << "not a program\n";
  for (const auto& name : {"relocatable", "text"}) fs::permissions(folder / name, fs::perms::owner_all);
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"relocatable", std::error_code(ENOEXEC, std::generic_category()).message()},
      {"text", std::error_code(ENOEXEC, std::generic_category()).message()},
      {"missing", std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (const auto& c : cases) {
    auto detached = spawn_detached(folder / c.name, {"/UPDATE"});
    ASSERT_FALSE(detached) << c.name;
    EXPECT_EQ(detached.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(cases[0].error, "Exec format error");
}

}  // namespace
}  // namespace kestrova::platform
