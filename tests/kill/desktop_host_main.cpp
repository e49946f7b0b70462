// kestrova-desktop-host: the desktop with its real start-up on the headless
// shell, driven over its standard input and output, for the tests that kill
// it at any moment of its own jobs and start it again on the same data root.
//
//   kestrova-desktop-host <program folder>
//
// The desktop takes its variables from this process's environment and finds
// its program folder at <program folder> (the build's desktop folder is laid
// out as an installation). Each line on standard input is one JSON request,
// each answer one line on standard output:
//   {"call": <command>, "args": {...}}  -> {"ok": bool, "value": ...}
//   {"events": <from>}                  -> {"events": [{"name", "payload"}, ...]} from that index on
//   {"watch_writes": <path's end>, "at": <write or null>}
//                                       -> {"watching": bool}: counts the writes to that file from
//                                          now, killed right before write "at" (false without the
//                                          preloaded counter)
//   {"writes_seen": true}               -> {"writes": <count>} since the watch began
//   {"exit": true}                      -> {"exit": <code>}, the ordered exit of the closed window;
//                                          then the process ends with that code
// A set-up that fails answers {"setup": <message>} and ends with 1. The end
// of standard input closes the window as the exit does.
//
//   kestrova-desktop-host --zygote <program folder>
//
// loads the program once and forks a fresh desktop for each line
//   {"environment": {...}, "input": <fifo>, "output": <fifo>, "log": <file>,
//    "kill_at": <call or null>, "kill_after_made": <entry or null>, "count": <file or null>,
//    "program_folder": <folder or null>}
// answering {"pid": <pid>}, then, when that desktop has ended,
// {"ended": <pid>, "killed": bool, "code": <exit code>}. The desktop talks
// over the two FIFOs as above, with exactly the given environment, in a
// process group of its own; with the file-system call counter preloaded it
// counts from its start, killed right before call "kill_at" or right after
// the entry "kill_after_made" was made, writing the numbers of calls and of
// entries made into "count" at its end; "program_folder" replaces the
// zygote's own. A fork skips loading the program and its libraries again,
// most of a start's time.

#include <dlfcn.h>
#include <stdio_ext.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "headless_shell.hpp"
#include "shell/entry.hpp"
#include "shell/host.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void answer(const json& value) {
  const std::string line = value.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::map<std::string, std::string> process_variables() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

// The desktop of one run, over standard input and output.
int run_desktop_host(const std::filesystem::path& program_folder) {
  namespace shell = kestrova::desktop::shell;
  auto context = kestrova::desktop::build_app_context(kestrova::desktop::AssetTable{});
  if (!context) {
    answer({{"setup", "the application context: " + context.error()}});
    return 1;
  }
  auto runtime = std::make_shared<shell::DesktopRuntime>(3, 3);
  auto host = std::make_shared<shell::DesktopHost>(
      shell::DesktopHost::with(process_variables(), program_folder / "kestrova-desktop", {"kestrova-desktop"}));
  auto desktop = std::make_unique<kestrova::testing::HeadlessShell>(
      shell::desktop_shell_config(std::move(*context), runtime, host));
  if (auto started = desktop->start(); !started) {
    answer({{"setup", started.error()}});
    desktop.reset();
    runtime->stop();
    return 1;
  }

  int code = 0;
  for (std::string line;;) {
    const bool more = static_cast<bool>(std::getline(std::cin, line));
    const json request = more ? json::parse(line, nullptr, false) : json{{"exit", true}};
    if (request.is_object() && request.contains("call")) {
      auto reply = desktop->invoke(request.at("call").get<std::string>(), request.value("args", json::object()));
      const auto answered = reply.get();
      answer({{"ok", answered.ok}, {"value", answered.value}});
    } else if (request.is_object() && request.contains("watch_writes")) {
      using Watch = void (*)(const char*, long);
      auto watch = reinterpret_cast<Watch>(::dlsym(RTLD_DEFAULT, "kestrova_fs_call_killer_watch_writes"));
      if (watch) {
        const json at = request.value("at", json());
        watch(request.at("watch_writes").get<std::string>().c_str(), at.is_number() ? at.get<long>() : -1);
      }
      answer({{"watching", watch != nullptr}});
    } else if (request.is_object() && request.contains("writes_seen")) {
      using Seen = long (*)();
      auto seen = reinterpret_cast<Seen>(::dlsym(RTLD_DEFAULT, "kestrova_fs_call_killer_writes_seen"));
      answer({{"writes", seen ? seen() : -1}});
    } else if (request.is_object() && request.contains("events")) {
      const auto events = desktop->events();
      json list = json::array();
      for (std::size_t i = request.at("events").get<std::size_t>(); i < events.size(); ++i) {
        list.push_back({{"name", events[i].name}, {"payload", events[i].payload}});
      }
      answer({{"events", list}});
    } else {
      desktop->close_window("main");
      code = desktop->wait_exit(150s).value_or(3);
      answer({{"exit", code}});
      break;
    }
  }
  desktop.reset();
  if (!runtime->stop()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

// In the forked child: its descriptors, environment and counter, then the desktop.
[[noreturn]] void zygote_child(const json& request, const std::filesystem::path& program_folder) {
  ::setpgid(0, 0);
  ::signal(SIGCHLD, SIG_DFL);
  const int input = ::open(request.at("input").get<std::string>().c_str(), O_RDONLY);
  const int output = ::open(request.at("output").get<std::string>().c_str(), O_WRONLY);
  const int log = ::open(request.at("log").get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (input < 0 || output < 0 || log < 0) std::_Exit(120);
  // What the zygote's own input had buffered is not this desktop's.
  ::__fpurge(stdin);
  std::cin.clear();
  ::dup2(input, 0);
  ::dup2(output, 1);
  ::dup2(log, 2);
  for (int fd : {input, output, log}) {
    if (fd > 2) ::close(fd);
  }
  ::clearenv();
  for (const auto& [name, value] : request.at("environment").items()) {
    ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
  }
  using Arm = void (*)(long, long, const char*);
  if (auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "kestrova_fs_call_killer_arm"))) {
    const json at = request.value("kill_at", json());
    const json after = request.value("kill_after_made", json());
    const json count = request.value("count", json());
    const std::string count_path = count.is_string() ? count.get<std::string>() : std::string();
    arm(at.is_number() ? at.get<long>() : -1, after.is_number() ? after.get<long>() : -1,
        count.is_string() ? count_path.c_str() : nullptr);
  }
  const json folder = request.value("program_folder", json());
  std::exit(run_desktop_host(folder.is_string() ? std::filesystem::path(folder.get<std::string>()) : program_folder));
}

// A desktop that has ended stays a zombie until the next request (or the end
// of input): its pid, and the number of its process group, cannot go to
// another process while the test may still kill it, so a kill that comes
// late never reaches another worker's desktop or engine (the machine's pids
// wrap within minutes under a whole suite). Whatever of its group still runs
// (a child its death did not take along) goes as soon as it has ended.
int run_zygote(const std::filesystem::path& program_folder) {
  pid_t ended = 0;
  const auto reap = [&ended] {
    if (ended <= 0) return;
    while (::waitpid(ended, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended = 0;
  };
  for (std::string line; std::getline(std::cin, line);) {
    reap();
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return 2;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) zygote_child(request, program_folder);
    answer({{"pid", child}});
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ended = child;
    ::kill(-child, SIGKILL);
    answer({{"ended", child},
            {"killed", info.si_code == CLD_KILLED && info.si_status == SIGKILL},
            {"code", info.si_code == CLD_EXITED ? info.si_status : -1}});
  }
  reap();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--zygote") return run_zygote(argv[2]);
  if (argc != 2) {
    std::cerr << "usage: kestrova-desktop-host [--zygote] <program folder>\n";
    return 2;
  }
  return run_desktop_host(argv[1]);
}
