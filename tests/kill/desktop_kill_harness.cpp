/*
 * Drives desktop host runs for the tests and inspects the data folders they leave. A zygote
 * process is spawned once with the call-killer library preloaded; each run is asked of it as a
 * JSON line on its standard input, and it answers with a line for the pid and later one for the
 * run's end. The test then talks to that run directly over two FIFOs, one JSON line each way.
 * Spawn and end lines share one pipe, so a run's end must be read before the next run is
 * requested. The tree functions at the end list, copy and check what stands on disk between runs.
 */
#include "desktop_kill_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/short_directories.hpp"

extern char** environ;

namespace kestrova::kill_desktop {

namespace {

// A pipe may take only part of the bytes, so the rest is sent in further rounds until none is
// left. A signal that interrupts a write is no failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}


}  // namespace

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Zygote::Zygote() {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the test's own ends out of the zygote: if it inherited the write end of
  // its own input, it would never see that input end. The two ends it needs are duplicated onto 0
  // and 1 below, and duplicates do not carry the flag.
  EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  std::vector<std::string> entries;
  // The zygote gets the test's environment without any preload or kill settings already in it.
  // What a single run needs goes with that run's request instead.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("KESTROVA_KILL_") &&
        !text.starts_with("KESTROVA_COUNT_CALLS_FILE=")) {
      entries.emplace_back(text);
    }
  }
  entries.push_back(std::string("LD_PRELOAD=") + KESTROVA_FS_CALL_KILLER_PATH);
  std::vector<char*> envp;
  // These pointers reach into the strings of entries, so entries must not change from here until
  // the spawn.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = KESTROVA_DESKTOP_HOST_PATH;
  std::string mode = "--zygote";
  std::string folder = KESTROVA_DESKTOP_BUILD_DIR;
  char* argv[] = {program.data(), mode.data(), folder.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(spawned)
  // below.
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  // With -1 here spawn() refuses every request and the destructor waits for nobody.
  if (spawned != 0) pid_ = -1;
}

Zygote::~Zygote() {
  // The pipes are closed before the wait: no signal is sent to the zygote, and waitpid blocks
  // until it has ended.
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Takes the next whole line, blocking without a time limit. One read may bring more than a line:
// after {"pid":7}, a newline and {"kil, the first object is returned and {"kil stays in buffer_
// for the next call. None means the pipe ended or failed; a line that is no JSON comes back as a
// discarded value, not an exception.
std::optional<json> Zygote::line() {
  for (;;) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      json value = json::parse(buffer_.substr(0, newline), nullptr, false);
      buffer_.erase(0, newline + 1);
      return value;
    }
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

pid_t Zygote::spawn(const json& request) {
  if (pid_ <= 0 || !write_all(input_, request.dump() + "\n")) return -1;
  auto answer = line();
  // contains() is false for a discarded value too, so an unreadable answer also ends as -1.
  if (!answer || !answer->contains("pid")) return -1;
  return answer->at("pid").get<pid_t>();
}

// Whatever line comes next is taken as the end of the run, so this is called once for each
// successful spawn. A zygote that is gone counts as a run not killed, with code -1.
json Zygote::wait_end() {
  auto answer = line();
  if (!answer) return json{{"killed", false}, {"code", -1}};
  return *answer;
}

HostProcess::HostProcess(const Options& options, Zygote& zygote) : zygote_(&zygote) {
  // The names carry the test's pid, not the run's, so runs whose logs share a folder use the same
  // two paths. Hence the unlink before mkfifo, which fails on an existing path.
  const fs::path in = options.log.parent_path() / ("host-" + std::to_string(::getpid()) + ".in");
  const fs::path out = options.log.parent_path() / ("host-" + std::to_string(::getpid()) + ".out");
  for (const fs::path& fifo : {in, out}) {
    ::unlink(fifo.c_str());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  }
  json environment = json::object();
  for (const auto& [name, value] : options.environment) environment[name] = value;
  // Options left unset go as null, which keeps a kill_at_call of 0 distinct from none at all.
  pid_ = zygote_->spawn({{"environment", environment},
                         {"input", in.string()},
                         {"output", out.string()},
                         {"log", options.log.string()},
                         {"kill_at", options.kill_at_call ? json(*options.kill_at_call) : json()},
                         {"kill_after_made", options.kill_after_made ? json(*options.kill_after_made) : json()},
                         {"count", options.count_calls ? json(options.count_calls->string()) : json()},
                         {"program_folder", options.program_folder.empty() ? json() : json(options.program_folder.string())}});
  EXPECT_GT(pid_, 0);
  if (pid_ > 0) {
    // In the order the desktop opens them.
    input_ = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
    // Opening a FIFO blocks until its other end is opened as well. If the two sides opened them in
    // opposite orders, each would wait for the other forever. Once both are open the names are no
    // longer needed.
    output_ = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ::unlink(in.c_str());
  ::unlink(out.c_str());
}

HostProcess::~HostProcess() {
  // A run nobody waited for is killed and its end line consumed here; otherwise the next spawn
  // would read that line as its own answer.
  if (!end_ && pid_ > 0) {
    kill_now();
    wait();
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

void HostProcess::kill_now() {
  // Once the end is known the pid may belong to another process, so no signal is sent any more.
  if (pid_ > 0 && !end_) ::kill(pid_, SIGKILL);
}

std::optional<json> HostProcess::request(const json& line, std::chrono::milliseconds limit) {
  if (pid_ <= 0 || end_) return std::nullopt;
  // A process that died leaves a broken pipe: no SIGPIPE for the test.
  if (!write_all(input_, line.dump() + "\n")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string text = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      json answer = json::parse(text, nullptr, false);
      if (answer.is_discarded()) {
        ADD_FAILURE() << "the desktop host answered no JSON: " << text;
        return std::nullopt;
      }
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none.
    if (left.count() <= 0) {
      ADD_FAILURE() << "no answer to " << line.dump() << " within " << limit.count() << " ms";
      // A late answer would otherwise be read as the answer to the next request.
      kill_now();
      return std::nullopt;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout goes back to the deadline check above, which reports it. A closed pipe also wakes
    // poll, and the read below then returns 0.
    if (polled <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // ended
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<json> HostProcess::call(const std::string& command, const json& args, std::chrono::milliseconds limit) {
  return request({{"call", command}, {"args", args}}, limit);
}

std::optional<int> HostProcess::exit() {
  auto answer = request({{"exit", true}}, 200s);
  if (!answer) return std::nullopt;
  return answer->value("exit", -1);
}

HostProcess::End HostProcess::wait() {
  // The zygote reports each end once, so the first result is kept and later calls return it.
  if (end_) return *end_;
  if (input_ >= 0) {
    ::close(input_);
    // Keeps the destructor from closing the same descriptor number again.
    input_ = -1;
  }
  End end;
  if (pid_ > 0) {
    const json ended = zygote_->wait_end();
    end.killed = ended.value("killed", false);
    end.code = ended.value("code", -1);
  }
  end_ = end;
  return end;
}

// For a root holding a/b.txt this gives "a/" and "a/b.txt". A link to a folder is listed without
// the slash and not entered; a missing root gives an empty set.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    const bool folder = it->is_directory(error) && !it->is_symlink(error);
    names.insert(it->path().lexically_relative(root).generic_string() + (folder ? "/" : ""));
  }
  return names;
}

// A failed ASSERT only leaves this function, so a caller that must not go on has to check for the
// failure itself.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::remove_all(to, error);
  ASSERT_FALSE(error) << error.message() << " removing " << to;
  if (!fs::exists(fs::symlink_status(from))) return;  // nothing there: nothing either once put back
  fs::create_directories(to.parent_path());
  fs::create_directory(to, error);
  ASSERT_FALSE(error) << error.message() << " making " << to;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path target = to / it->path().lexically_relative(from);
    // lstat looks at a link itself, so a link to a folder is copied as a link and not made into a
    // folder. The iterator gives a folder before its contents, so each target's parent already
    // exists.
    struct stat file {};
    if (::lstat(it->path().c_str(), &file) != 0) {
      error = std::error_code(errno, std::system_category());
    } else if (S_ISDIR(file.st_mode)) {
      fs::create_directory(target, error);
    } else if (S_ISREG(file.st_mode) && file.st_nlink > 1) {
      // Both trees then share the one file, which needs them on the same file system.
      fs::create_hard_link(it->path(), target, error);
    } else {
      fs::copy(it->path(), target, fs::copy_options::copy_symlinks, error);
    }
    // Checked before the iterator moves on, because increment() overwrites error.
    ASSERT_FALSE(error) << error.message() << " copying " << it->path();
  }
  ASSERT_FALSE(error) << error.message() << " copying " << from;
}

std::vector<std::string> stray_entries(const fs::path& root) {
  std::vector<std::string> stray;
  const auto relative = [&](const fs::path& path) { return path.lexically_relative(root).generic_string(); };
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (it->is_symlink(error)) continue;
    // The writer's temporary files are files: a folder of that name is a tool's own (uv's
    // scratch folder in its package cache).
    const bool folder = it->is_directory(error);
    if (!folder && core::is_leftover_temporary_name(name)) stray.push_back(relative(path) + " (temporary file)");
    if (!folder) continue;
    // A folder of short directories: each is named by the map, and in a cache root each has a
    // whole record and each record its directory.
    if (!fs::exists(path / ".directories.json")) continue;
    const std::string text = read_text(path / ".directories.json");
    const json map = json::parse(text, nullptr, false);
    // Text that does not parse and JSON of another shape, such as an array, are both reported
    // here.
    if (!map.is_object()) {
      stray.push_back(relative(path / ".directories.json") + " (unreadable)");
      continue;
    }
    std::set<std::string> named;
    for (const auto& [identity, short_name] : map.items()) named.insert(short_name.get<std::string>());
    // Set by a first pass over the folder, since entries come in no fixed order and the second
    // pass needs the answer before it judges any directory. A lease file alone is enough, so a
    // directory whose record is missing is still noticed.
    bool cache_root = false;
    std::set<std::string> recorded;
    for (const auto& entry : fs::directory_iterator(path, error)) {
      const std::string entry_name = entry.path().filename().string();
      if (entry_name.starts_with(".") && entry_name.ends_with(".cache.json")) {
        cache_root = true;
        // Strips the leading dot and the suffix: ".ab12.cache.json" has 16 characters, 16 - 1 - 11
        // leaves 4, giving "ab12".
        recorded.insert(entry_name.substr(1, entry_name.size() - 1 - std::string_view(".cache.json").size()));
      }
      if (entry_name.starts_with(".") && entry_name.ends_with(".lease")) cache_root = true;
    }
    for (const auto& entry : fs::directory_iterator(path, error)) {
      const std::string entry_name = entry.path().filename().string();
      if (!entry.is_directory(error) || entry.is_symlink(error) || !core::storage_paths::is_short_name(entry_name)) {
        continue;
      }
      // The two checks are independent, so one directory can be listed twice. A name in the map
      // without a directory is not reported.
      if (!named.contains(entry_name)) stray.push_back(relative(entry.path()) + "/ (no owner in the map)");
      if (cache_root && !core::storage_paths::read_cache_record(entry.path())) {
        stray.push_back(relative(entry.path()) + "/ (no whole record)");
      }
    }
    // The opposite direction: records found in the first pass whose directory is gone.
    for (const std::string& name_of_record : recorded) {
      if (!fs::is_directory(path / name_of_record)) {
        stray.push_back(relative(path / ("." + name_of_record + ".cache.json")) + " (no directory)");
      }
    }
  }
  return stray;
}

}  // namespace kestrova::kill_desktop
