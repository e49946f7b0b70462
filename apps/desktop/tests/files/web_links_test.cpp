// Web links: the link rule, the proposed names, and downloads from an HTTP
// server of our own on 127.0.0.1 (Beast), through the dispatcher with the
// scripted save dialog.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "files/web_links.hpp"
#include "files_testing.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::files::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Answers by the request's target:
//   /r/N      redirects to /r/N-1; /r/0 answers "done"
//   /to?L     redirects to L
//   /missing  404 with a body
//   /bytes/N  N bytes of 'b', streamed in 1 MiB writes
//   /stall    promises 1000 bytes, sends 10 and waits
//   anything else: 200 "ok"
class WebFixture {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the acceptor. The
  // acceptor already listens before the thread starts, so a client that connects early waits in
  // the queue.
  WebFixture() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~WebFixture() {
    // The flag must be set before the wake-up connection, because serve() looks at it as soon as
    // accept returns.
    stopping_ = true;
    // A connection of our own wakes the blocked accept.
    {
      asio::io_context wake_io;
      tcp::socket wake(wake_io);
      boost::system::error_code ignored;
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    // The accept thread is joined first. After that workers_ can no longer grow, so the loop can
    // walk it without a lock.
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because workers may still be appending while a test looks
  // at the list.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      // Each connection gets its own thread, so a stalled answer does not hold up the next accept.
      // The lambda is mutable because it moves the captured socket on to answer().
      workers_.emplace_back([this, socket = std::move(socket)]() mutable { answer(std::move(socket)); });
    }
  }
  static void send(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
  }
  // The extra text must be complete header lines, each with its own CRLF, since Content-Length
  // follows directly. Connection: close gives every request a connection of its own, which fits
  // answer() reading just one request.
  static std::string head(int status, std::string_view extra, std::uint64_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }
  void answer(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex_);
      // Recorded before any byte of the answer is sent, so a client that has its answer can count
      // on its target being in the list.
      targets_.push_back(target);
    }
    if (target.starts_with("/r/")) {
      const int n = std::stoi(target.substr(3));
      if (n == 0) {
        send(socket, head(200, "", 4) + "done");
      } else {
        send(socket, head(302, "Location: /r/" + std::to_string(n - 1) + "\r\n", 0));
      }
    } else if (target.starts_with("/to?")) {
      send(socket, head(302, "Location: " + target.substr(4) + "\r\n", 0));
    } else if (target == "/missing") {
      send(socket, head(404, "", 9) + "not found");
    } else if (target.starts_with("/bytes/")) {
      const std::uint64_t n = std::stoull(target.substr(7));
      send(socket, head(200, "", n));
      const std::string chunk(1 << 20, 'b');
      for (std::uint64_t sent = 0; sent < n;) {
        // The last write is cut to what is left: for 104857601 bytes, 100 full chunks go out and
        // then a single byte.
        const auto part = std::min<std::uint64_t>(chunk.size(), n - sent);
        boost::system::error_code failed;
        asio::write(socket, asio::buffer(chunk.data(), part), failed);
        // A client that gives up on the body makes the write fail. Leaving here ends the worker,
        // so the destructor's join does not wait for the rest.
        if (failed) return;
        sent += part;
      }
    } else if (target == "/stall") {
      send(socket, head(200, "", 1000) + "0123456789");
      // Holds the connection open for up to 100 × 50 ms, about 5 seconds, but looks at stopping_
      // at each step so that the destructor is not kept waiting that long.
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      send(socket, head(200, "", 2) + "ok");
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Declared before the acceptor so that it is destroyed after it. It is never run, as all socket
  // calls here are blocking ones.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Touched only by the accept thread until the destructor has joined it, so mutex_ guards
  // targets_ alone.
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST(WebLinkRule, LinksAndProposedNames) {
  for (const char* bad : {"", "example.com/a.csv", "not a url"}) {
    EXPECT_EQ(web_links::validate_link(bad).error(), web_links::kMalformed) << bad;
  }
  // Well-formed URLs that the rule still refuses: another scheme, or a user name or password,
  // including a password without a user name.
  for (const char* bad : {"ftp://example.com/a", "mailto:a@example.com", "https://u@example.com/", "https://u:p@example.com/",
                          "https://:p@example.com/", "file:///etc/passwd"}) {
    EXPECT_EQ(web_links::validate_link(bad).error(), web_links::kNotPlainHttp) << bad;
  }
  // Scheme and host come back in lower case, while path and query keep their case.
  auto upper = web_links::validate_link("HTTPS://EXAMPLE.com/Report.PDF?x=1");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->href(), "https://example.com/Report.PDF?x=1");
  EXPECT_EQ(web_links::proposed_name(*upper), "Report.PDF");
  // With no last path segment the name falls back to download.html. Otherwise the segment is used
  // with its percent escapes intact and without query or fragment.
  EXPECT_EQ(web_links::proposed_name(*web_links::validate_link("https://example.com")), "download.html");
  EXPECT_EQ(web_links::proposed_name(*web_links::validate_link("https://example.com/d/")), "download.html");
  EXPECT_EQ(web_links::proposed_name(*web_links::validate_link("https://example.com/a%20b.csv#f")), "a%20b.csv");
}

class WebLinksTest : public FilesDesktop {
 protected:
  // A short total time, so that a stalled body fails soon; each download
  // copies the limits as it starts.
  WebLinksTest() {
    limits->total = std::chrono::milliseconds(1500);
    // The lambda shares the same limits object, so a test can still change limits->total for its
    // later downloads.
    before_start = [limits = limits](window::AppHandle& app) { app.manage(limits); };
  }
  void SetUp() override {
    FilesDesktop::SetUp();
    fs::create_directories(saved);
  }
  // The dialog's answer has to be queued before the call that opens it. The outcome's value is
  // true after a save, false after a cancelled dialog, or the error.
  shell::InvokeOutcome save(const std::string& url, const fs::path& target) {
    signed_in.desktop.shell().scripted_dialogs().push(std::vector<fs::path>{target});
    return signed_in.call("link_save_web", {{"url", url}});
  }
  // Counts every entry, so a leftover temporary file shows up as well. The folder must exist,
  // which SetUp sees to.
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(saved), fs::directory_iterator()));
  }

  std::shared_ptr<web_links::DownloadLimits> limits = std::make_shared<web_links::DownloadLimits>();
  WebFixture server;
  fs::path saved = signed_in.folder.root / "saved";
};

TEST_F(WebLinksTest, RedirectsAreFollowedNineTimesAndCheckedByTheRule) {
  EXPECT_EQ(save(server.base() + "/r/9", saved / "nine.txt").value, true);
  // /r/9 down to /r/0 makes ten requests for nine redirects; /r/10 would need a tenth redirect and
  // fails.
  EXPECT_EQ(server.targets().size(), 10u);
  EXPECT_EQ(save(server.base() + "/r/10", saved / "ten.txt").value, nlohmann::json(web_links::kRequestFailed));
  const std::string port = server.base().substr(std::string("http://127.0.0.1:").size());
  // The redirect points back at this server, which would answer /x with 200, so the failure comes
  // from the user name in the link.
  EXPECT_EQ(save(server.base() + "/to?http://u@127.0.0.1:" + port + "/x", saved / "u.txt").value,
            nlohmann::json(web_links::kRequestFailed));
  EXPECT_EQ(save(server.base() + "/to?ftp://127.0.0.1:" + port + "/x", saved / "f.txt").value,
            nlohmann::json(web_links::kRequestFailed));
  EXPECT_EQ(save(server.base() + "/missing", saved / "m.txt").value, nlohmann::json(web_links::kFailureStatus));
  EXPECT_EQ(entries(), 1u);  // nine.txt only: no target, no temporary file
  EXPECT_TRUE(fs::exists(saved / "nine.txt"));
}

TEST_F(WebLinksTest, TheBodyLimitAndTheTotalTime) {
  // 100 MiB, that is 100 × 1048576 bytes: exactly this many are saved, one more is refused.
  const std::uint64_t limit = 104857600;
  // The largest body takes its time on a busy machine: the default total time for it.
  limits->total = web_links::DownloadLimits{}.total;
  EXPECT_EQ(save(server.base() + "/bytes/" + std::to_string(limit), saved / "exact.bin").value, true);
  EXPECT_EQ(fs::file_size(saved / "exact.bin"), limit);
  // Removed so that the count after the refused download must be zero.
  fs::remove(saved / "exact.bin");
  EXPECT_EQ(save(server.base() + "/bytes/" + std::to_string(limit + 1), saved / "over.bin").value,
            nlohmann::json(web_links::kTooLarge));
  EXPECT_EQ(entries(), 0u);
  limits->total = std::chrono::milliseconds(1500);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(save(server.base() + "/stall", saved / "stall.bin").value, nlohmann::json(web_links::kBodyInterrupted));
  // The server holds the stalled connection for about 5 seconds, so finishing in under 4 shows
  // that the client's own time limit ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WebLinksTest, TheNormalisedLinkIsRequestedAndCancellingSendsNothing) {
  const std::string upper = "HTTP://127.0.0.1:" + server.base().substr(17) + "/a%20b.csv?x";
  auto& dialogs = signed_in.desktop.shell().scripted_dialogs();
  // An empty list of paths stands for a cancelled dialog.
  dialogs.push(std::vector<fs::path>{});
  EXPECT_EQ(signed_in.call("link_save_web", {{"url", upper}}).value, false);
  EXPECT_TRUE(server.targets().empty());
  EXPECT_EQ(save(upper, saved / "a.csv").value, true);
  // Comparing the whole list also shows that the cancelled call sent nothing, and that %20 was
  // requested unchanged.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/a%20b.csv?x"});
  auto requests = dialogs.requests();
  EXPECT_EQ(std::get<window::SaveRequest>(requests.back()).file_name, "a%20b.csv");
  EXPECT_EQ(std::get<window::SaveRequest>(requests.back()).title, "链接另存为");
  EXPECT_EQ(signed_in.call("link_save_web", {{"url", "ftp://x/y"}}).value, nlohmann::json(web_links::kNotPlainHttp));
}

// A child process of its own downloads over the target and is killed in the
// middle of the body: the target keeps its old content.
TEST(WebLinkDownload, AKilledDownloadLeavesTheTargetUntouched) {
  WebFixture server;
  const fs::path folder = shell::testing::shell_temp_root("web-kill");
  const fs::path target = folder / "kept.txt";
  // The temporary stream closes at the end of this statement, so the old content is in the file
  // before the fork.
  std::ofstream(target) << "old";
  const auto link = web_links::validate_link(server.base() + "/stall");
  ASSERT_TRUE(link);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the forking thread exists in the child, and the parent's threads keep serving. _exit
  // skips the destructors, among them the fixture's join on threads the child does not have.
  if (child == 0) {
    (void)web_links::download(*link, target);
    ::_exit(0);
  }
  // Waits up to 20 seconds for the request to arrive. The short sleep after it lets the first 10
  // bytes reach the child while /stall still holds the connection.
  for (int i = 0; i < 2000 && server.targets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal shows that the child was still inside the download and had not reached _exit.
  EXPECT_TRUE(WIFSIGNALED(status));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrova::desktop::files::testing
