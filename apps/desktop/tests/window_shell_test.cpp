// The window shell in a real window: each test starts its own Xvfb (a free
// display chosen by the server itself), a window manager and the shell probe,
// and reads the probe's report lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/ids.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// A child process with its standard output on a pipe.
struct ShellChild {
  // A pid of -1 means there is no child to wait for or end, and an out of -1 means the pipe is
  // closed. Both serve as ownership marks for the moves and the destructor.
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  // Runs a program found through PATH with its output on a pipe. The env entries are added to the
  // inherited environment, extra_fd appears in the child as descriptor 3, and quiet discards its
  // error output.
  static ShellChild start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extra_fd = -1,
                          bool quiet = false) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of programs started later. One of them
    // holding the write end would keep the end of output from being seen. The copy made on
    // descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    // The child becomes the leader of a new process group, so that the destructor can end it
    // together with the processes it has started.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(pipe_fds[1], 1);
      if (extra_fd >= 0) ::dup2(extra_fd, 3);
      if (quiet) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // putenv keeps the pointer and does not copy the text. That is enough here because env lives
      // until execvp replaces the process.
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ShellChild child;
    child.pid = pid;
    child.out = pipe_fds[0];
    return child;
  }

  // The next line, or nullopt at the end of output or the deadline.
  std::optional<std::string> line(Clock::time_point deadline) {
    while (true) {
      // Lines already read are served first, so a chunk with several lines is handed out one per
      // call without touching the pipe.
      if (auto end = buffer.find('\n'); end != std::string::npos) {
        std::string text = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return text;
      }
      // The time left is worked out anew in each round, so output that trickles in without a line
      // end cannot stretch the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out < 0) return std::nullopt;
      pollfd entry{out, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      // At the end of output a last line without a line end still counts. If "abc" is left, a line
      // end is added and the next round returns "abc"; the call after that finds an empty buffer
      // and a closed pipe and returns nullopt.
      if (n <= 0) {
        ::close(out);
        out = -1;
        if (buffer.empty()) return std::nullopt;
        buffer.push_back('\n');
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Polls for the end of the child and returns its exit code, or 128 plus the signal number, so
  // SIGKILL gives 137. On the deadline it returns -1 and keeps the pid, which leaves the child to
  // the destructor.
  int wait(Clock::time_point deadline) {
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Once waited for, the number may be given to another process, so it must not be signalled
        // any more.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // The negative pid signals the whole group. The waitpid after it collects the child so that no
  // zombie stays behind.
  ~ShellChild() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  ShellChild() = default;
  // The source gives up its pid and descriptor; otherwise its destructor would end the child that
  // has just been moved.
  ShellChild(ShellChild&& other) noexcept : pid(other.pid), out(other.out), buffer(std::move(other.buffer)) {
    other.pid = -1;
    other.out = -1;
  }
  // Swapping passes the child held until now to the other object, whose destructor ends it. In an
  // assignment from start, that is the temporary.
  ShellChild& operator=(ShellChild&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(out, other.out);
    std::swap(buffer, other.buffer);
    return *this;
  }
};

// An X server of the test's own, with a window manager so that maximise and
// minimise take effect.
class ShellDisplay {
 public:
  // Any failure here leaves the display name empty, and the fixture's SetUp tests for that.
  ShellDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // With -displayfd the server looks for a free display itself and writes its number to
    // descriptor 3, so tests running side by side do not compete for one.
    server_ = ShellChild::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"}, {}, fds[1], true);
    ::close(fds[1]);
    std::string number;
    char c;
    // Each byte may take up to ten seconds; the number ends at the line end. "99" followed by a
    // line end gives ":99".
    pollfd entry{fds[0], POLLIN, 0};
    while (::poll(&entry, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    manager_ = ShellChild::start({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
    // The window manager does not report here when it is ready, so it gets a fixed moment to take
    // over the display before a window appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string& name() const { return display_; }

 private:
  // Members are destroyed in reverse order, so the window manager is ended before the server it is
  // connected to.
  ShellChild server_;
  ShellChild manager_;
  std::string display_;
};

struct ProbeOutput {
  std::vector<nlohmann::json> reports;
  std::vector<std::string> lines;
  int exit_code = -1;

  // Gives the first report with this name, or null. The pointer leads into reports and is valid
  // only while this output lives unchanged.
  const nlohmann::json* report(std::string_view name) const {
    for (const auto& r : reports) {
      if (r.value("name", "") == name) return &r;
    }
    return nullptr;
  }
  bool has_line(std::string_view text) const { return line_index(text) >= 0; }
  // The whole line must match. The position lets a test compare the order of two lines; -1 means
  // the line did not appear.
  std::ptrdiff_t line_index(std::string_view text) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == text) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
};

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-window-" + kestrova::base::new_uuid_v4());
    fs::create_directories(root_);
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a file that cannot be removed from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Cache, configuration, data and runtime folders all lie below the test's own folder, so runs
  // share nothing with the user's profile or with other tests.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_.name(), "NO_AT_BRIDGE=1", "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_DATA_HOME=" + (root_ / "share").string(),
            "XDG_RUNTIME_DIR=" + root_.string(),
            // The web process paints on its main thread: the painting threads
            // of the software GL under Xvfb crash it now and then under load.
            "WEBKIT_SKIA_GPU_PAINTING_THREADS=0"};
  }

  // The data argument is a name below root_: two starts with the same name share a folder, and an
  // empty name leaves the option out. All starts in one test use the same identifier and so
  // compete for the same instance.
  ShellChild start(const std::string& page, const std::string& data, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KESTROVA_SHELL_PROBE_PATH, "--identifier", identifier_,
                                     "--page", page};
    if (!data.empty()) {
      argv.push_back("--data");
      argv.push_back((root_ / data).string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ShellChild::start(argv, env());
  }

  // Reads until the output ends or the limit passes, then allows five more seconds for the exit.
  // Reading comes first because a child blocked on a full pipe would never end.
  static ProbeOutput collect(ShellChild& child, std::chrono::seconds limit = std::chrono::seconds(40)) {
    ProbeOutput output;
    const auto deadline = Clock::now() + limit;
    while (auto line = child.line(deadline)) {
      output.lines.push_back(*line);
      // The JSON begins after the seven characters of "REPORT ". Text that does not parse throws
      // and fails the test.
      if (line->starts_with("REPORT ")) output.reports.push_back(nlohmann::json::parse(line->substr(7)));
    }
    output.exit_code = child.wait(deadline + std::chrono::seconds(5));
    return output;
  }

  ProbeOutput run(const std::string& page, const std::string& data = "data", const std::vector<std::string>& extra = {}) {
    ShellChild child = start(page, data, extra);
    return collect(child);
  }

  // Checks in both directions: each name must have been reported, and no report may be bad, named
  // or not. ASSERT leaves only this function, so the calling test goes on after a missing name.
  static void expect_all_ok(const ProbeOutput& output, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const nlohmann::json* r = output.report(name);
      ASSERT_NE(r, nullptr) << name << " not reported";
      EXPECT_TRUE(r->value("ok", false)) << name << ": " << r->dump();
    }
    for (const auto& r : output.reports) EXPECT_TRUE(r.value("ok", false)) << r.dump();
  }

  ShellDisplay display_;
  fs::path root_;
  std::string identifier_ = "app.kestrova.desktop.test." + kestrova::base::new_uuid_v4();
};

TEST_F(WindowShell, HiddenUntilReadyAndTheShellCommands) {
  const ProbeOutput output = run("basics");
  expect_all_ok(output, {"hidden-before-ready", "visible-after-ready", "version", "name", "title", "decorated",
                         "set-title-refused", "show-refused", "dialog-refused", "updater-refused", "not-offered",
                         "unknown-app-command", "inner-size", "maximized", "resize-on-maximize", "restored",
                         "resize-on-restore", "theme-dark", "theme-light", "minimized", "channel-order", "dialog",
                         "context-menu-prevented", "global-frozen"});
  // The number is the exit code that was asked for; a program ending because its last window
  // closed prints "none" there instead.
  EXPECT_TRUE(output.has_line("EXIT_REQUESTED 0"));
  EXPECT_EQ(output.exit_code, 0);
}

// A loopback server that records the paths asked for.
class ShellFixtureServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when all it uses is set up.
  ShellFixtureServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread looks at stop_ at least every 100 ms while idle. It is joined before the
  // socket is closed, as it still uses the descriptor.
  ~ShellFixtureServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the serving thread may be adding a path at the
  // same moment.
  std::set<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  static std::string page_for(const std::string& path) {
    if (path == "/frame") return "<!doctype html><script>parent.postMessage('frame-loaded', '*');</script>";
    if (path == "/frame-localhost") return "<!doctype html><script>parent.postMessage('frame-localhost-loaded', '*');</script>";
    // This page tries the native message handler with messages that lack the secret or carry an
    // empty, null or zero-filled one of the right 64 characters, and with values that are not
    // text. It then tells its parent what it could reach and whether each attempt was answered or
    // refused.
    if (path == "/sandbox") {
      return R"(<!doctype html><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrova;
const forged = (extra) => JSON.stringify(Object.assign({kind: "invoke", command: "probe_report", args: {name: "leak", ok: false}}, extra));
const attempts = ["x", "{}", forged({}), forged({secret: ""}), forged({secret: null}), forged({secret: "0".repeat(64)}),
  JSON.stringify({kind: "poll"}), JSON.stringify({secret: "", kind: "poll"}),
  JSON.stringify({kind: "invoke", command: "plugin:event|listen", args: {event: "kestrova://close-requested", handler: 1}}),
  JSON.stringify({kind: "invoke", command: "plugin:window|close"}),
  {kind: "invoke", command: "probe_exit", args: {code: 3}}, 42, null, ["a"]];
(async () => {
  const results = [];
  if (h) for (const a of attempts) { try { await h.postMessage(a); results.push("answered"); } catch (e) { results.push("refused"); } }
  let parentShell = "unreachable";
  try { parentShell = typeof parent.__KESTROVA__; } catch (e) {}
  parent.postMessage("sandbox-done:" + (h ? "handler" : "nohandler") + ":" + typeof __KESTROVA__ + ":" + parentShell + ":" + results.join(","), "*");
})();
</script>)";
    }
    return "<!doctype html><p>fixture</p>";
  }

  void serve() {
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) continue;
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request;
      char chunk[2048];
      pollfd in{peer, POLLIN, 0};
      // Reads until the blank line that ends the request headers. Two seconds of silence or a
      // closed connection end the wait, so a stalled client cannot hold the thread for good.
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, 2000) == 1) {
        const ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      const std::size_t first_space = request.find(' ');
      const std::size_t second_space = request.find(' ', first_space + 1);
      // The path lies between the first two spaces. In "GET /frame HTTP/1.1" they are at 3 and 10,
      // so 10 - 3 - 1 = 6 characters are taken from position 4, "/frame". A request without a
      // space gives an empty path.
      std::string path = first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
      {
        std::lock_guard lock(mutex_);
        // The path is recorded before the answer goes out, so whatever a page has loaded is in the
        // set by the time the test looks.
        paths_.insert(path);
      }
      const std::string body = page_for(path);
      // Any origin is allowed to read the answer. A fetch that fails in the page is then stopped
      // by the page's own policy and not by a missing header here.
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(peer, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

TEST_F(WindowShell, ThePagePolicyAndTheBridgeHoldAgainstOtherContent) {
  ShellFixtureServer server;
  const ProbeOutput output = run("csp.html", "data", {"--port", std::to_string(server.port())});
  expect_all_ok(output, {"inline-script-blocked", "fetch-blocked", "img-blocked", "loopback-frame-loads", "localhost-frame-blocked",
                         "sandbox-no-native-calls", "top-navigation-refused"});
  // The page's reports are checked from the other side too: a blocked request must not have
  // reached the server at all, while the two allowed frames must have.
  const std::set<std::string> paths = server.paths();
  EXPECT_EQ(paths.count("/fetch"), 0u);
  EXPECT_EQ(paths.count("/img"), 0u);
  EXPECT_EQ(paths.count("/frame-localhost"), 0u);
  EXPECT_EQ(paths.count("/frame"), 1u);
  EXPECT_EQ(paths.count("/sandbox"), 1u);
  // The sandboxed page's forged messages call probe_report with the name "leak", so this line
  // would show that one of them was carried out.
  for (const std::string& line : output.lines) EXPECT_NE(line, "CALL probe_report leak");
  EXPECT_EQ(output.exit_code, 0);
}

TEST_F(WindowShell, TheTopFrameStaysOnTheAppScheme) {
  const ProbeOutput output = run("blank");
  // An empty list would pass the loop below without checking anything.
  ASSERT_FALSE(output.reports.empty());
  for (const auto& r : output.reports) EXPECT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(output.exit_code, 0);
}

TEST_F(WindowShell, CloseWithAListenerWaitsForDestroyThenTheLastWindowAsksToExit) {
  const ProbeOutput output = run("close");
  expect_all_ok(output, {"close-requested"});
  // This report must be absent altogether, not merely marked as good.
  EXPECT_EQ(output.report("still-open-without-destroy"), nullptr);
  EXPECT_TRUE(output.has_line("EXIT_REQUESTED none"));
  EXPECT_EQ(output.exit_code, 0);
  // The hook runs while the state objects are still there.
  EXPECT_GE(output.line_index("LOOP_ENDED"), 0);
  // A missing line has position -1, which would make this comparison pass by itself; the check
  // before it rules that out for LOOP_ENDED.
  EXPECT_GT(output.line_index("STATE_GONE"), output.line_index("LOOP_ENDED"));

  // The same close without a listener: nothing holds the window back, and the request to exit
  // still comes without a code.
  const ProbeOutput plain = run("closeplain");
  expect_all_ok(plain, {"closing"});
  EXPECT_TRUE(plain.has_line("EXIT_REQUESTED none"));
  EXPECT_EQ(plain.exit_code, 0);
}

TEST_F(WindowShell, TheWindowCannotBeMadeSmallerThanItsMinimum) {
  // Started without collecting, because the window must stay open while a second program resizes
  // it.
  ShellChild probe = start("minsize", "data");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool shown = false;
  // Stops at the line that says the window is shown. Output already read beyond it stays in the
  // child's buffer for the collect at the end.
  while (auto line = probe.line(deadline)) {
    if (line->find("\"name\":\"shown\"") != std::string::npos) {
      shown = true;
      break;
    }
  }
  ASSERT_TRUE(shown);
  // Resize requests as a user's drag makes them: a size above the minimum is
  // taken, one below it is held at the minimum.
  ShellChild resizer = ShellChild::start(
      {"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/support/shell-probe/resize_window.py", "Kestrova", "900x700", "300x200"},
      env());
  ProbeOutput sizes = collect(resizer, std::chrono::seconds(15));
  // The script prints one resulting size for each size asked for, in the same order.
  ASSERT_EQ(sizes.lines.size(), 2u);
  EXPECT_EQ(sizes.lines[0], "900x700");
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(sizes.lines[1].c_str(), "%dx%d", &width, &height), 2) << sizes.lines[1];
  // 300x200 was asked for and 640x560 is what the window gets: each side is held at its own
  // minimum.
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 560);
  EXPECT_EQ(collect(probe).exit_code, 0);
}

TEST_F(WindowShell, WebStorageLivesInTheDataFolder) {
  // The first run finds nothing stored, a second run on the same folder finds "kept", and a run on
  // another folder finds nothing again. Only the three together show that the storage follows the
  // folder.
  const ProbeOutput first = run("storage", "one");
  ASSERT_NE(first.report("storage"), nullptr);
  EXPECT_TRUE(first.report("storage")->at("detail").is_null());
  const ProbeOutput again = run("storage", "one");
  ASSERT_NE(again.report("storage"), nullptr);
  EXPECT_EQ(again.report("storage")->at("detail"), "kept");
  const ProbeOutput other = run("storage", "two");
  ASSERT_NE(other.report("storage"), nullptr);
  EXPECT_TRUE(other.report("storage")->at("detail").is_null());
}

TEST_F(WindowShell, RestartStartsTheProgramAgain) {
  const ProbeOutput output = run("restart");
  // The restarted program writes to the same pipe as the one before it, so a single collect sees
  // the reports of both runs.
  expect_all_ok(output, {"first-run", "second-run"});
  EXPECT_EQ(output.exit_code, 0);
}

TEST_F(WindowShell, ASecondInstanceHandsOverItsArgumentsAndEnds) {
  ShellChild first = start("second", "data");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<std::string> lines;
  bool waiting = false;
  // The second start has to wait for this line. Begun earlier, it could take the name itself and
  // become the first instance.
  while (auto line = first.line(deadline)) {
    lines.push_back(*line);
    if (line->find("\"name\":\"waiting\"") != std::string::npos) {
      waiting = true;
      break;
    }
  }
  ASSERT_TRUE(waiting);
  // The data folder differs on purpose: the launch is still handed over, because the identifier
  // decides which instance it belongs to.
  ShellChild second = start("second", "other", {"--hello", "世界"});
  ProbeOutput handed = collect(second, std::chrono::seconds(10));
  EXPECT_EQ(handed.exit_code, 0);
  // No reports means that the second process ended without its page having run.
  EXPECT_TRUE(handed.reports.empty());
  ProbeOutput rest = collect(first);
  const nlohmann::json* report = rest.report("second-launch");
  ASSERT_NE(report, nullptr);
  const auto arguments = report->at("detail").get<std::vector<std::string>>();
  ASSERT_GE(arguments.size(), 2u);
  // Only the last two arguments are compared, as the probe's path and its own options come before
  // them.
  EXPECT_EQ(arguments[arguments.size() - 2], "--hello");
  EXPECT_EQ(arguments.back(), "世界");
  EXPECT_EQ(rest.exit_code, 0);
}

// Commands answered from workers that outlive the answer: the page's replies
// are still let go on the window thread, and the program ends normally.
TEST_F(WindowShell, RepliesAnsweredFromWorkersAreLetGoOnTheWindowThread) {
  const ProbeOutput output = run("replies");
  expect_all_ok(output, {"answered-from-workers"});
  EXPECT_EQ(output.exit_code, 0);
}

TEST_F(WindowShell, AChannelToAPageThatIsGoneFailsAndSaysSoOnce) {
  const ProbeOutput output = run("reload");
  expect_all_ok(output, {"reloaded"});
  std::string closed;
  for (const std::string& line : output.lines) {
    // The text after the 15 characters of "CHANNEL_CLOSED " holds the two counts compared below.
    if (line.starts_with("CHANNEL_CLOSED ")) closed = line.substr(15);
  }
  EXPECT_EQ(closed, "1 5");  // the closed callback ran once; every send after the reload failed
  EXPECT_EQ(output.exit_code, 0);
}

}  // namespace
