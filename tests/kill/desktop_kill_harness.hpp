#pragma once

// The desktop killed at any moment of one of its own jobs and started again
// on the same data root: the desktop with its real start-up runs on the
// headless shell in a process of its own (kestrova-desktop-host), driven over
// a pipe by the test, which plays the user. Each kill comes right before a
// file-system call drawn at random from those a whole run makes (the
// preloaded counter of fs_call_killer.c), or at a random time; a chain of
// runs, each killed, ends with a run that must finish the same job. Then the
// data root must hold only what its records name.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::kill_desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The desktop host program loaded once (with the file-system call counter),
// forking a fresh desktop for each run: a run starts without loading the
// program and its libraries again. One run at a time.
class Zygote {
 public:
  Zygote();
  ~Zygote();
  Zygote(const Zygote&) = delete;
  Zygote& operator=(const Zygote&) = delete;

  // Starts a desktop talking over the FIFOs `input` and `output`; its pid.
  pid_t spawn(const json& request);
  // Waits for the spawned desktop's end: {"ended", "killed", "code"}.
  json wait_end();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<json> line();
};

// One run of the desktop host.
class HostProcess {
 public:
  struct Options {
    std::map<std::string, std::string> environment;
    std::optional<long> kill_at_call;       // SIGKILL right before this counted call
    std::optional<long> kill_after_made;    // or right after this entry made (a folder, a rename, ...)
    std::optional<fs::path> count_calls;    // the number of calls made, written at the end
    fs::path log;                           // its standard error
    fs::path program_folder;                // empty: the build's desktop folder
  };
  // A run forked by `zygote` (its FIFOs beside the log).
  HostProcess(const Options& options, Zygote& zygote);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // One request and its answer line; none once the process has ended (or
  // when no answer comes within `limit`, which fails the test and kills it).
  std::optional<json> request(const json& line, std::chrono::milliseconds limit);
  // The command's answer {"ok", "value"}; none once the process has ended.
  std::optional<json> call(const std::string& command, const json& args = json::object(),
                           std::chrono::milliseconds limit = 120s);
  // The ordered exit: its code, or none when the process ended before.
  std::optional<int> exit();

  // SIGKILL now (from another thread too).
  void kill_now();
  pid_t pid() const { return pid_; }

  struct End {
    bool killed = false;  // by SIGKILL
    int code = -1;        // the exit code otherwise
  };
  // Waits for the process to end (closing its input first).
  End wait();

 private:
  Zygote* zygote_ = nullptr;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<End> end_;
};

// What a job run came to: finished, or ended by the kill before it could.
// A job that fails answers the failure (the test then fails).
enum class Ran { finished, ended };
struct JobResult {
  Ran ran = Ran::ended;
  std::string failure;  // empty unless the job failed
  static JobResult finished() { return {Ran::finished, {}}; }
  static JobResult ended() { return {Ran::ended, {}}; }
  static JobResult failed(std::string text) { return {Ran::finished, std::move(text)}; }
};

// The folder of one chain of runs: the data root and the homes beside it.
struct ChainFolder {
  fs::path root;
  std::string instance;
  fs::path data() const { return root / "data"; }
  fs::path config() const { return root / "config"; }
  fs::path saved() const { return root / "saved"; }
};

// Paths below `root` (folders with a trailing "/") that break what the
// records of the data root name: temporary files of the atomic writer; short
// directories their parent's map does not name; cache directories without a
// whole record, and records without their directory. Empty when sound.
std::vector<std::string> stray_entries(const fs::path& root);

// The whole content of a file; empty when it cannot be read.
std::string read_text(const fs::path& path);

// Every entry below `root`, relative, folders with a trailing "/".
std::set<std::string> entries_below(const fs::path& root);

// Copies `from` (a whole tree, links as links) over `to`, which is removed
// first. A file with more than one name (a seeded package cache's, or what a
// tool linked from one) is linked rather than copied: such files are only
// ever replaced, never written in place.
void copy_tree(const fs::path& from, const fs::path& to);

}  // namespace kestrova::kill_desktop
