// The window shell's parts that need no display: the page messages, the shim,
// the single-instance guard, the responder and the scripted dialogs.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "window/bridge.hpp"
#include "window/dialogs.hpp"
#include "window/shell.hpp"
#include "window/single_instance.hpp"

namespace kestrova::desktop::window {
namespace {

// Checks how page messages are admitted, how answers and channel messages are encoded, which shell
// commands are offered, and how a second launch reaches the first. The bridge functions are called
// directly with texts and addresses, so no page is loaded. The single-instance tests use real
// local sockets, with a thread or a forked process as the other side. The responder and dialog
// tests check that each request gets exactly one answer, even when nobody gives one. This address
// is the top document that the accepted messages come from.
constexpr std::string_view kTop = "kestrova://app/index.html";

TEST(WindowBridge, AcceptsOnlyTheTopDocumentWithTheLoadSecret) {
  const std::string secret = new_page_secret();
  // The secret is 64 characters long and differs from one call to the next, so one page load
  // cannot speak for another.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, new_page_secret());
  const std::string invoke = R"({"secret":")" + secret + R"(","kind":"invoke","command":"plugin:app|version","args":{"a":1}})";
  auto accepted = accept_page_message(invoke, kTop, secret);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->kind, PageMessage::Kind::invoke);
  EXPECT_EQ(accepted->command, "plugin:app|version");
  EXPECT_EQ(accepted->args, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(accept_page_message(R"({"secret":")" + secret + R"(","kind":"poll"})", kTop, secret)->kind, PageMessage::Kind::poll);

  struct Case {
    std::string text;
    std::string_view uri;
  };
  const std::string other = new_page_secret();
  const Case refused[] = {
      {invoke, "http://127.0.0.1:4000/"},
      {invoke, "kestrova://app"},
      {invoke, "kestrova://application/x"},
      {invoke, "file:///index.html"},
      {R"({"secret":")" + other + R"(","kind":"invoke","command":"x"})", kTop},
      {R"({"secret":")" + secret.substr(0, 63) + R"(","kind":"invoke","command":"x"})", kTop},
      {R"({"kind":"invoke","command":"x"})", kTop},
      {R"({"secret":null,"kind":"poll"})", kTop},
      {R"({"secret":")" + secret + R"(","kind":"invoke"})", kTop},
      {R"({"secret":")" + secret + R"(","kind":"invoke","command":5})", kTop},
      {R"({"secret":")" + secret + R"(","kind":"other","command":"x"})", kTop},
      {"[1,2]", kTop},
      {"", kTop},
      {"not json", kTop},
  };
  // Text and address are printed on failure, as the loop alone would not tell which entry was
  // accepted.
  for (const Case& c : refused) EXPECT_FALSE(accept_page_message(c.text, c.uri, secret).has_value()) << c.text << " " << c.uri;
  // A page whose secret is not set yet accepts nothing, not even an empty one.
  EXPECT_FALSE(accept_page_message(R"({"secret":"","kind":"poll"})", kTop, "").has_value());
}

TEST(WindowBridge, ShimHoldsTheSecretAndNoPayloadIsCode) {
  const std::string secret = new_page_secret();
  const std::string shim = page_shim_script(secret);
  // The secret has to stand in the script as a quoted string, and no placeholder may be left, or
  // the page could not send a message that is accepted.
  EXPECT_NE(shim.find("\"" + secret + "\""), std::string::npos);
  EXPECT_EQ(shim.find("@SECRET@"), std::string::npos);
  EXPECT_NE(shim.find("Object.freeze"), std::string::npos);
  // Answers are JSON texts the shim parses: a payload that looks like code stays a string.
  const std::string reply = invoke_reply(true, "\"); alert(1); (\"\u2028</script>");
  // The payload holds a closing quote and bracket, the line separator U+2028 and a closing script
  // tag. Parsing must give back precisely the same text.
  auto parsed = nlohmann::json::parse(reply);
  EXPECT_EQ(parsed.at("value"), "\"); alert(1); (\"\u2028</script>");
  EXPECT_EQ(nlohmann::json::parse(invoke_reply(false, "失败")).at("error"), "失败");
  EXPECT_EQ(channel_delivery(7, 1), (nlohmann::json{{"type", "channel"}, {"id", 7}, {"message", 1}}));
  // A channel id is a non-negative JSON number. The text "3" and the number -1 give no id instead
  // of being converted.
  EXPECT_EQ(channel_id(nlohmann::json{{"__kestrovaChannel", 3}}), 3u);
  EXPECT_FALSE(channel_id(nlohmann::json{{"__kestrovaChannel", "3"}}).has_value());
  EXPECT_FALSE(channel_id(nlohmann::json{{"__kestrovaChannel", -1}}).has_value());
}

TEST(WindowBridge, OfferedShellCommandsAreGranted) {
  for (std::string_view command : {"plugin:app|version", "plugin:window|minimize", "plugin:event|listen"}) {
    EXPECT_TRUE(is_offered_shell_command(command)) << command;
  }
  // "plugin:window|set_title" shares its plugin with the offered "plugin:window|minimize", so the
  // whole command name decides, not the part before the bar.
  for (std::string_view command : {"plugin:image|from_path", "plugin:webview|internal_toggle_devtools", "plugin:menu|popup",
                                   "plugin:tray|new", "plugin:window|set_title"}) {
    EXPECT_FALSE(is_offered_shell_command(command)) << command;
  }
  const PermissionTable table = PermissionTable::resolved();
  // The table may name commands that the shell does not offer; those are passed over, and the
  // others must be granted to the main window.
  for (const auto& [name, grants] : table.allowed()) {
    (void)grants;
    if (is_offered_shell_command(name)) {
      EXPECT_TRUE(table.check(name, {"main", "main", true}).has_value());
    }
  }
}

TEST(WindowSingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  // A fresh identifier for each run keeps the test away from a running application and from tests
  // running at the same time.
  const std::string identifier = "app.kestrova.test." + base::new_uuid_v4();
  // Hashing gives the name a bounded length whatever the identifier is: 25 characters of prefix,
  // at most 10 digits of user id, a dash and 64 hex digits make 100, which fits the 108 bytes of
  // sun_path.
  EXPECT_EQ(SingleInstanceGuard::socket_name(identifier),
            "kestrova-single-instance-" + std::to_string(::geteuid()) + "-" + base::sha256_hex(identifier));
  SingleInstanceGuard first;
  auto outcome = SingleInstanceGuard::acquire(identifier, {}, first);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, SingleInstanceGuard::Outcome::first);
  ASSERT_GE(first.descriptor(), 0);

  std::optional<SecondLaunch> received;
  // The first instance accepts on its own thread while this one makes the second launch. received
  // is read only after the join, so it needs no lock.
  std::thread acceptor([&] { received = first.accept_one(); });
  SingleInstanceGuard second;
  auto handed = SingleInstanceGuard::acquire(identifier, {{"kestrova", "--notification-activation", "研究"}, "/tmp"}, second);
  acceptor.join();
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(*handed, SingleInstanceGuard::Outcome::handed_over);
  // A launch that was handed over owns no socket; -1 marks the empty guard.
  EXPECT_EQ(second.descriptor(), -1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"kestrova", "--notification-activation", "研究"}));
  EXPECT_EQ(received->working_directory, "/tmp");

  // Another identifier is another instance.
  SingleInstanceGuard other;
  EXPECT_EQ(SingleInstanceGuard::acquire(identifier + ".other", {}, other), SingleInstanceGuard::Outcome::first);
}

TEST(WindowSingleInstance, TheNameIsFreeAgainWhenTheFirstEnds) {
  const std::string identifier = "app.kestrova.test." + base::new_uuid_v4();
  {
    // The inner scope destroys the guard, which has to free the name at once, or a program started
    // again right after its end would find it taken.
    SingleInstanceGuard first;
    ASSERT_EQ(SingleInstanceGuard::acquire(identifier, {}, first), SingleInstanceGuard::Outcome::first);
  }
  SingleInstanceGuard again;
  EXPECT_EQ(SingleInstanceGuard::acquire(identifier, {}, again), SingleInstanceGuard::Outcome::first);
}

// Another user's process that took the name (it is no secret) is handed no
// launch: the arguments and folder of the second launch never reach it.
TEST(WindowSingleInstance, ANameHeldByAnotherUserGetsNoLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string identifier = "app.kestrova.test." + base::new_uuid_v4();
  const std::string name = SingleInstanceGuard::socket_name(identifier);
  // Two pipes from the child: ready says that the name is held, received brings back the number of
  // bytes it was sent.
  int ready[2], received[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(received), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  // The child leaves through _exit on each path, so the test framework's exit handlers and copied
  // buffers do not run a second time. The group is changed before the user because a process that
  // has given up root may no longer change its group.
  if (squatter == 0) {
    // As "nobody": hold the name, then report how many bytes a peer sent. A
    // root without the right to change its user (a container's, say) says so.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      (void)!::write(ready[1], "s", 1);
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The address starts out zeroed and the name is copied from the second byte, which leaves the
    // leading zero that marks a Linux abstract name, one without a file.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length ends right after the name. In an abstract address each byte counted belongs to
    // the name, so passing the full structure size would bind a different one.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    pollfd entry{peer, POLLIN, 0};
    // A peer that closes without sending also wakes poll, and recv then returns 0. Silence for
    // five seconds counts as 0 as well.
    ssize_t n = ::poll(&entry, 1, 5000) == 1 ? ::recv(peer, buffer, sizeof buffer, 0) : 0;
    const std::string count = std::to_string(n < 0 ? 0 : n);
    (void)!::write(received[1], count.data(), count.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(received[1]);
  char mark = 0;
  // This waits until the name is held, so the launch below cannot come first. If the child fails
  // to bind and exits, the pipe closes and the read returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &mark, 1), 1) << "the other user's process did not take the name";
  if (mark == 's') {
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(received[0]);
    GTEST_SKIP() << "this root may not run a process as another user";
  }

  SingleInstanceGuard second;
  auto handed = SingleInstanceGuard::acquire(identifier, {{"kestrova", "/home/研究/策略.md"}, "/home/研究"}, second);
  // The refusal must be an error, neither a handover nor a claim to be the first instance.
  ASSERT_FALSE(handed.has_value());
  EXPECT_NE(handed.error().find("another user"), std::string::npos) << handed.error();
  EXPECT_EQ(second.descriptor(), -1);
  // One byte less than the buffer is read, so the zeroed last byte still ends the text for the
  // comparison.
  char count[32] = {};
  ASSERT_GT(::read(received[0], count, sizeof count - 1), 0);
  EXPECT_STREQ(count, "0") << "bytes of the launch reached the other user's process";
  int status = 0;
  ::waitpid(squatter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(received[0]);
}

TEST(WindowResponder, AnswersOnceAndADroppedOneRejects) {
  std::vector<std::pair<bool, nlohmann::json>> answers;
  {
    Responder responder([&](bool ok, nlohmann::json value) { answers.emplace_back(ok, std::move(value)); });
    // The first answer wins. The later reject is ignored, and so is the copy's resolve, since
    // copies share the one answer.
    responder.resolve(1);
    responder.reject("late");
    Responder copy = responder;
    copy.resolve(2);
  }
  {
    // Destroying a responder nobody answered sends the rejection itself, so a caller is not left
    // waiting.
    Responder dropped([&](bool ok, nlohmann::json value) { answers.emplace_back(ok, std::move(value)); });
  }
  // Six events can answer here, three calls and the end of three objects, yet only one answer per
  // responder arrives.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::pair<bool, nlohmann::json>{true, 1}));
  EXPECT_EQ(answers[1], (std::pair<bool, nlohmann::json>{false, std::string(Responder::kDroppedText)}));
}

TEST(WindowDialogs, ScriptedAnswersInOrderThenCancel) {
  ScriptedDialogs dialogs;
  dialogs.push(std::vector<std::filesystem::path>{"/data/a"});
  dialogs.push(std::unexpected(std::string("对话框打不开")));
  dialogs.push(std::vector<std::filesystem::path>{"/x.csv", "/y.csv"});
  EXPECT_EQ(dialogs.pick_folder("选择目录").value(), std::optional<std::filesystem::path>("/data/a"));
  EXPECT_EQ(dialogs.save_file("保存", "结果.csv").error(), "对话框打不开");
  EXPECT_EQ(dialogs.open_files("打开", {{"表格", {"csv"}}})->size(), 2u);
  // Three answers were queued for four calls. With none left the dialog acts as cancelled, an
  // empty value and not an error.
  EXPECT_EQ(dialogs.pick_folder("再选").value(), std::nullopt);
  const auto requests = dialogs.requests();
  // Each call is noted, including the one that failed and the one that was cancelled, so the
  // positions match the order of the calls.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(std::get<SaveRequest>(requests[1]).file_name, "结果.csv");
  EXPECT_EQ(std::get<OpenFilesRequest>(requests[2]).filters[0].extensions, std::vector<std::string>{"csv"});
}

}  // namespace
}  // namespace kestrova::desktop::window
