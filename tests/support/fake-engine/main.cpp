// The scripted fake engine: speaks the engine's line protocol on standard
// input and output as a scenario file tells it, so that tests can make the
// engine do what the real one cannot be made to do on demand.
//
// The scenario is a JSON file named by KESTROVA_FAKE_ENGINE_SCENARIO (no
// scenario: defaults only). Every received line, the command line, the
// working directory and the environment are logged as JSON lines to the file
// named by KESTROVA_FAKE_ENGINE_LOG.
//
// Scenario members (all optional):
//   "version":  text printed for "--version" (default "codex-cli 0.164.0")
//   "commands": {"<args joined by blanks>": {"stdout": text, "stderr": text,
//               "exit": code}}: one-shot command lines other than app-server
//   "on_start": [steps] run before the first line is read
//   "rules":    [{"method": m, "times": n, "steps": [steps]}]: the first rule
//               for the method of a received message whose times are not
//               used up runs (times absent: any number); a rule with
//               "home": text applies only when CODEX_HOME contains the text
//               (engines of several homes under one scenario); a rule with
//               "reply_to": id (and no method) runs when the client answers
//               the engine's own request of that id; a request without a
//               rule is answered with error -32601, except "initialize",
//               which gets a default result
//   "on_eof":   [steps] run when standard input ends (default: exit 0)
//   "ignore_eof": true: stay alive after standard input ended (until killed)
//
// Steps, run in order:
//   {"reply": value}               result reply to the current request;
//                                  with "params_into": {target: source}
//                                  (JSON pointers) request params copied in
//   {"error": {"code":..,"message":..}} error reply to the current request
//   {"respond": {members}}         the members plus "id" of the current request
//   {"echo_params": true}          result reply holding the request's params
//   {"send": value}                any JSON value as one line (with
//                                  "params_into" as for "reply")
//   {"write": text}                raw text, nothing added (CRLF, partial lines)
//   {"write_bytes": [byte, ...]}   raw bytes, for what is not UTF-8
//   {"big_notification": {"method": m, "bytes": n}} a line with a params
//                                  member "blob" of n letters
//   {"stderr": text}               one line on standard error
//   {"sleep_ms": n}
//   {"await_file": path}           wait until the file exists (at most 60 s),
//                                  so a test holds a request as long as it needs
//   {"exit": code}                 exit at once, mid-turn if need be
//   {"spawn": [program, args...]}  start a child and leave it running; its
//                                  standard input is a pipe that never ends
//   {"close_stdout": true}

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

// Engines started side by side share one log: each entry goes out as one
// write on an O_APPEND descriptor, so lines of two engines never interleave.
int g_log = -1;

void log_entry(const json& entry) {
  if (g_log < 0) return;
  const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
  (void)!::write(g_log, line.data(), line.size());
}

void write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);  // the client closed our output
    done += static_cast<std::size_t>(n);
  }
}

void send_line(const json& value) { write_out(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

json load_scenario() {
  const char* path = std::getenv("KESTROVA_FAKE_ENGINE_SCENARIO");
  if (path == nullptr || *path == '\0') return json::object();
  std::ifstream in(path);
  if (!in) {
    std::cerr << "fake engine: cannot read scenario " << path << "\n";
    std::exit(2);
  }
  return json::parse(in);
}

json default_initialize_result() {
  const char* home = std::getenv("CODEX_HOME");
  return {{"userAgent", "kestrova-fake-engine/0.164.0"},
          {"codexHome", home != nullptr ? home : std::filesystem::current_path().string()},
          {"platformFamily", "unix"},
          {"platformOs", "linux"}};
}

void run_steps(const json& steps, const json* request);

void run_step(const json& step, const json* request) {
  auto reply_with = [&](json members) {
    if (request == nullptr || !request->contains("id")) return;
    members["id"] = (*request)["id"];
    send_line(members);
  };
  // "params_into": {"/pointer/in/value": "/pointer/in/params"} copies
  // members of the request into the value sent (what the test cannot know).
  auto with_params = [&](json value) {
    if (step.contains("params_into") && request != nullptr) {
      const json params = request->value("params", json::object());
      for (const auto& [target, source] : step["params_into"].items()) {
        const json::json_pointer from(source.get<std::string>());
        if (params.contains(from)) value[json::json_pointer(target)] = params[from];
      }
    }
    return value;
  };
  if (step.contains("reply")) {
    reply_with({{"result", with_params(step["reply"])}});
  } else if (step.contains("error")) {
    reply_with({{"error", step["error"]}});
  } else if (step.contains("echo_params")) {
    reply_with({{"result", request != nullptr ? request->value("params", json()) : json()}});
  } else if (step.contains("respond")) {
    reply_with(step["respond"]);
  } else if (step.contains("send")) {
    send_line(with_params(step["send"]));
  } else if (step.contains("write")) {
    write_out(step["write"].get<std::string>());
  } else if (step.contains("write_bytes")) {
    std::string bytes;
    for (const auto& byte : step["write_bytes"]) bytes += static_cast<char>(byte.get<int>());
    write_out(bytes);
  } else if (step.contains("big_notification")) {
    const auto& big = step["big_notification"];
    json line = {{"method", big["method"]}, {"params", {{"blob", std::string(big["bytes"].get<std::size_t>(), 'x')}}}};
    send_line(line);
  } else if (step.contains("stderr")) {
    std::string text = step["stderr"].get<std::string>() + "\n";
    (void)!::write(2, text.data(), text.size());
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("await_file")) {
    const std::filesystem::path path = step["await_file"].get<std::string>();
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (step.contains("exit")) {
    std::_Exit(step["exit"].get<int>());
  } else if (step.contains("spawn")) {
    std::vector<std::string> args = step["spawn"].get<std::vector<std::string>>();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int input[2];
    if (::pipe(input) != 0) std::_Exit(4);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(input[0], 0);  // never our own input: that is the protocol stream
      ::dup2(null_fd, 1);
      ::close(input[1]);
      ::execvp(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(input[0]);  // the write end stays open for the engine's life
  } else if (step.contains("close_stdout")) {
    ::close(1);
  } else {
    std::cerr << "fake engine: unknown step " << step.dump() << "\n";
  }
}

void run_steps(const json& steps, const json* request) {
  if (!steps.is_array()) return;
  for (const auto& step : steps) run_step(step, request);
}

struct Rule {
  std::string method;
  int times_left;  // -1: unlimited
  json steps;
  json reply_to;  // null, or the id of our request whose reply runs the rule
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);  // spawned children are never waited for
  json scenario = load_scenario();

  if (const char* log_path = std::getenv("KESTROVA_FAKE_ENGINE_LOG"); log_path != nullptr && *log_path != '\0') {
    g_log = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  json env = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  log_entry({{"event", "start"},
             {"argv", args},
             {"cwd", std::filesystem::current_path().string()},
             {"env", env},
             {"pid", ::getpid()}});

  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  if (scenario.contains("commands") && scenario["commands"].contains(joined)) {
    const auto& command = scenario["commands"][joined];
    if (command.contains("stdout")) write_out(command["stdout"].get<std::string>());
    if (command.contains("stderr")) std::cerr << command["stderr"].get<std::string>();
    return command.value("exit", 0);
  }
  if (!args.empty() && args[0] == "--version") {
    write_out(scenario.value("version", std::string("codex-cli 0.164.0")) + "\n");
    return 0;
  }

  std::vector<Rule> rules;
  const char* codex_home = std::getenv("CODEX_HOME");
  const std::string home_text = codex_home != nullptr ? codex_home : "";
  for (const auto& rule : scenario.value("rules", json::array())) {
    if (rule.contains("home") && home_text.find(rule["home"].get<std::string>()) == std::string::npos) continue;
    rules.push_back({rule.value("method", std::string()), rule.value("times", -1), rule.value("steps", json::array()),
                     rule.value("reply_to", json())});
  }
  run_steps(scenario.value("on_start", json::array()), nullptr);

  std::string line;
  while (std::getline(std::cin, line)) {
    log_entry({{"event", "received"}, {"line", line}});
    json message = json::parse(line, nullptr, false);
    if (message.is_object() && !message.contains("method") && message.contains("id")) {
      for (auto& candidate : rules) {
        if (!candidate.reply_to.is_null() && candidate.reply_to == message["id"] && candidate.times_left != 0) {
          if (candidate.times_left > 0) --candidate.times_left;
          run_steps(candidate.steps, &message);
          break;
        }
      }
      continue;
    }
    if (message.is_discarded() || !message.is_object() || !message.contains("method") ||
        !message["method"].is_string()) {
      continue;  // garbage needs no answer
    }
    const std::string method = message["method"].get<std::string>();
    Rule* rule = nullptr;
    for (auto& candidate : rules) {
      if (candidate.reply_to.is_null() && candidate.method == method && candidate.times_left != 0) {
        rule = &candidate;
        break;
      }
    }
    if (rule != nullptr) {
      if (rule->times_left > 0) --rule->times_left;
      run_steps(rule->steps, &message);
    } else if (message.contains("id")) {
      if (method == "initialize") {
        send_line({{"id", message["id"]}, {"result", default_initialize_result()}});
      } else {
        send_line({{"id", message["id"]}, {"error", {{"code", -32601}, {"message", "unknown method " + method}}}});
      }
    }
  }
  log_entry({{"event", "eof"}});
  if (scenario.value("ignore_eof", false)) {
    for (;;) ::pause();
  }
  run_steps(scenario.value("on_eof", json::array()), nullptr);
  return 0;
}
