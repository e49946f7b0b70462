// Clipboard files: the file lists file managers offer, read as such, and
// pasting through `input_clipboard_files` and `input_clipboard_image` on a
// real X clipboard (an Xvfb of the test process's own) held by an owner
// program of ours that answers at once, late, never, without data, in parts,
// or after taking the clipboard again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../../../../components/kestrova-runtime/tests/conversation/image_testing.hpp"
#include "../shell/command_modules_testing.hpp"
#include "files/clipboard_files.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/ids.hpp"
#include "window/clipboard.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace cf = clipboard_files;

// ---- the file list forms ------------------------------------------------------

TEST(ClipboardFileLists, AreReadInOrderAndRefusedAsAWhole) {
  const std::string gnome(window::kGnomeCopiedFiles);
  const std::string uris(window::kUriList);
  std::string eleven = "copy";
  for (int i = 0; i < 11; ++i) eleven += "\nfile:///f" + std::to_string(i);
  const struct {
    std::string target;
    std::string data;
    std::expected<std::vector<std::string>, std::string> paths;
  } cases[] = {
      {gnome, "copy\nfile:///b/2.csv\nfile:///a/1.csv", std::vector<std::string>{"/b/2.csv", "/a/1.csv"}},
      {gnome, "cut\nfile://localhost/x%20y/%E6%95%B0%E6%8D%AE.txt\n", std::vector<std::string>{"/x y/数据.txt"}},
      {uris, "# copied\r\nfile:///a\r\nhttps://example.com/x\r\nfile:///b\r\n", std::vector<std::string>{"/a", "/b"}},
      {uris, "https://example.com/x\r\n", std::unexpected(std::string(cf::kEmptyList))},
      {gnome, "copy\n", std::unexpected(std::string(cf::kEmptyList))},
      {uris, "file://other-host/a\r\n", std::unexpected(std::string(cf::kEmptyList))},
      {gnome, eleven, std::unexpected(std::string(cf::kTooMany))},
      {uris, "file:///a\r\nfile://\r\n", std::unexpected(std::string(cf::kEmptyPath))},
      {uris, "file:///a%FF\r\n", std::unexpected(std::string(cf::kBadEncoding))},
      {uris, "file:///a%2\r\n", std::unexpected(std::string(cf::kBadEncoding))},
      {uris, "file:///a%00b\r\n", std::unexpected(std::string(cf::kBadEncoding))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cf::parse_file_list(c.target, c.data), c.paths) << c.data;
  }
}

// ---- the clipboard under Xvfb -------------------------------------------------

// The test process's X server, started once and connected to by GTK's
// thread before any owner; it ends with the process.
const std::string& clipboard_display() {
  static const std::string name = [] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd entry{fds[0], POLLIN, 0};
    while (::poll(&entry, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
  }();
  return name;
}

// One owner program holding the clipboard until it is destroyed.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    arguments.insert(arguments.begin(), KESTROVA_CLIPBOARD_OWNER_PATH);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::setenv("DISPLAY", clipboard_display().c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    ready_ = wait_line("READY").has_value();
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool ready() const { return ready_; }

  // Waits up to 10 s for a line that begins with `prefix`; the rest of it.
  std::optional<std::string> wait_line(std::string_view prefix) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool ready_ = false;
};

class ClipboardPaste : public CommandModuleTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(clipboard_display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", clipboard_display().c_str(), 1);
    clipboard = window::own_thread_clipboard();
    ASSERT_TRUE(clipboard) << "no clipboard on " << clipboard_display();
    start();
    desktop.shell().manage(clipboard);
    fs::create_directories(files);
  }

  // `count` files with names that do not sort in the order they are listed.
  std::vector<std::string> make_files(int count) {
    std::vector<std::string> paths;
    for (int i = count; i > 0; --i) {
      const fs::path path = files / ("报表 " + std::to_string(i) + ".csv");
      shell_write(path, "a,b\n" + std::to_string(i) + "\n");
      paths.push_back(path.string());
    }
    return paths;
  }

  static std::vector<std::string> owner_args(std::vector<std::string> extra, const std::vector<std::string>& paths) {
    extra.push_back("--files");
    extra.insert(extra.end(), paths.begin(), paths.end());
    return extra;
  }

  // An owner with `arguments`, once this process has counted its taking of
  // the clipboard (the owner is ready once the display has made the change,
  // which reaches GTK's thread a moment later) and every change before it.
  std::unique_ptr<ClipboardOwner> own(std::vector<std::string> arguments) {
    auto owner = std::make_unique<ClipboardOwner>(std::move(arguments));
    if (owner->ready()) {
      EXPECT_TRUE(clipboard->settled_sequence(10s));
    }
    return owner;
  }

  InvokeOutcome paste_once(const std::string& draft, std::string_view command = "input_clipboard_files") {
    return call(std::string(command), {{"draft", draft}});
  }
  // The read waits a few hundred milliseconds for the owner, which on a busy
  // machine may answer later; the answer then asks to paste again, and the
  // test does, as a person would (a few times).
  InvokeOutcome paste(const std::string& draft, std::string_view command = "input_clipboard_files") {
    InvokeOutcome answer = paste_once(draft, command);
    for (int again = 0; again < 4 && !answer.ok && answer.value == std::string(cf::kBusy); ++again) {
      answer = paste_once(draft, command);
    }
    return answer;
  }
  InvokeOutcome paste_image(const std::string& draft) { return paste(draft, "input_clipboard_image"); }

  std::size_t attached(const std::string& draft) { return call("input_list", {{"draft", draft}}).value.size(); }

  std::shared_ptr<window::Clipboard> clipboard;
  fs::path files = folder.root / "copied";
  std::string draft = "new:workspace-default:draft:" + base::new_uuid_v4();
};

TEST_F(ClipboardPaste, TenFilesAreStagedInTheClipboardsOrderAndElevenNone) {
  const std::vector<std::string> ten = make_files(10);
  {
    auto owner = own(owner_args({}, ten));
    ASSERT_TRUE(owner->ready());
    const InvokeOutcome staged = paste(draft);
    ASSERT_TRUE(staged.ok) << staged.value.dump();
    ASSERT_EQ(staged.value.size(), 10u);
    for (std::size_t i = 0; i < ten.size(); ++i) EXPECT_EQ(staged.value[i]["name"], fs::path(ten[i]).filename().string());
  }
  std::vector<std::string> eleven = ten;
  eleven.push_back((files / "extra.csv").string());
  shell_write(eleven.back(), "x\n");
  auto owner = own(owner_args({}, eleven));
  ASSERT_TRUE(owner->ready());
  const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
  EXPECT_EQ(paste(other).value, std::string(cf::kTooMany));
  EXPECT_EQ(attached(other), 0u);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(ClipboardPaste, ALateOwnerIsWaitedForAndASilentOneIsBusy) {
  const std::vector<std::string> two = make_files(2);
  {
    auto late = own(owner_args({"--delay-ms", "100"}, two));
    ASSERT_TRUE(late->ready());
    const InvokeOutcome staged = paste(draft);
    ASSERT_TRUE(staged.ok) << staged.value.dump();
    EXPECT_EQ(staged.value.size(), 2u);
  }
  auto silent = own(owner_args({"--silent"}, two));
  ASSERT_TRUE(silent->ready());
  const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(paste_once(other).value, std::string(cf::kBusy));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(attached(other), 0u);
}

TEST_F(ClipboardPaste, NewContentsDuringTheReadAndTextOnlyAttachNothing) {
  const std::vector<std::string> two = make_files(2);
  {
    auto changing = own(owner_args({"--retake-on-request"}, two));
    ASSERT_TRUE(changing->ready());
    EXPECT_EQ(paste(draft).value, std::string(cf::kChanged));
    EXPECT_EQ(attached(draft), 0u);
  }
  auto text = own({"--text", "只是一段文字"});
  ASSERT_TRUE(text->ready());
  const InvokeOutcome staged = paste(draft);
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  EXPECT_EQ(staged.value, nlohmann::json::array());
}

// ---- an image copied as an image ----------------------------------------------

TEST_F(ClipboardPaste, AnImageOfferedAsPngIsNamedByItsOwnType) {
  const struct {
    std::string bytes;
    std::string name;
    std::string mime;
  } cases[] = {
      {runtime::image_testing::jpeg_of(8, 6), "粘贴的图片.jpg", "image/jpeg"},
      {runtime::image_testing::webp_of(8, 6), "粘贴的图片.webp", "image/webp"},
  };
  for (const auto& c : cases) {
    const fs::path source = files / c.name;
    shell_write(source, c.bytes);
    auto owner = own({"--image", source.string()});
    ASSERT_TRUE(owner->ready());
    const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
    const InvokeOutcome staged = paste_image(other);
    ASSERT_TRUE(staged.ok) << staged.value.dump();
    ASSERT_EQ(staged.value.size(), 1u);
    EXPECT_EQ(staged.value[0]["name"], c.name);
    EXPECT_EQ(staged.value[0]["mime"], c.mime);
    EXPECT_EQ(staged.value[0]["size"], c.bytes.size());
  }
}

TEST_F(ClipboardPaste, AnImageIsStagedWithItsBytesUnderItsPastedNameAndNoImageStagesNothing) {
  const std::string png = runtime::image_testing::png_of(6, 4);
  const fs::path source = files / "screen.png";
  shell_write(source, png);
  {
    auto owner = own({"--image", source.string()});
    ASSERT_TRUE(owner->ready());
    // No file list on offer: the files' paste attaches nothing.
    const InvokeOutcome files_only = paste(draft);
    ASSERT_TRUE(files_only.ok) << files_only.value.dump();
    EXPECT_EQ(files_only.value, nlohmann::json::array());
    const InvokeOutcome staged = paste_image(draft);
    ASSERT_TRUE(staged.ok) << staged.value.dump();
    ASSERT_EQ(staged.value.size(), 1u);
    const nlohmann::json& image = staged.value[0];
    EXPECT_EQ(image["name"], "粘贴的图片.png");
    EXPECT_EQ(image["kind"], "image");
    EXPECT_EQ(image["mime"], "image/png");
    EXPECT_EQ(image["size"], png.size());
    EXPECT_EQ(call("input_list", {{"draft", draft}}).value, staged.value);
    const InvokeOutcome shown = call("input_preview", {{"id", image["id"]}, {"fullSize", true}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(shown.value.get<std::string>().starts_with(prefix));
    EXPECT_EQ(base::base64_decode(shown.value.get<std::string>().substr(prefix.size())), png);
  }
  auto text = own({"--text", "只是一段文字"});
  ASSERT_TRUE(text->ready());
  const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
  const InvokeOutcome none = paste_image(other);
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value, nlohmann::json::array());
  EXPECT_EQ(attached(other), 0u);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(ClipboardPaste, AnImageTooLargeUnreadableOrNoImageIsRefusedWithItsReason) {
  // Handed over in parts, over the limit by one byte: refused by the size
  // the owner announces, and by the parts when it announces less.
  const fs::path small = files / "small.png";
  shell_write(small, runtime::image_testing::png_of(2, 2));
  const std::string over = std::to_string(20 * 1024 * 1024 + 1);
  const fs::path not_image = files / "text.png";
  shell_write(not_image, "这不是图片");
  const struct {
    std::vector<std::string> owner;
    std::string_view answer;
  } cases[] = {
      {{"--image", small.string(), "--pad-to", over}, "单个附件不能超过 20 MiB"},
      {{"--image", small.string(), "--pad-to", over, "--announce", "0"}, "单个附件不能超过 20 MiB"},
      {{"--image", not_image.string()}, "图片格式无法识别"},
      {{"--offer", "image/png"}, cf::kImageUnreadable},
      {{"--image", not_image.string(), "--retake-on-request"}, cf::kChanged},
  };
  for (const auto& c : cases) {
    auto owner = own(c.owner);
    ASSERT_TRUE(owner->ready());
    const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
    const InvokeOutcome refused = paste_image(other);
    EXPECT_FALSE(refused.ok) << c.owner.front() << " " << c.owner.back();
    EXPECT_EQ(refused.value, std::string(c.answer)) << c.owner.front() << " " << c.owner.back();
    EXPECT_EQ(attached(other), 0u);
  }
}

TEST_F(ClipboardPaste, AnImageOverTheLimitIsLeftUnreadPastTheLimit) {
  // The owner hands a large content over in parts of 128 KiB, each once the
  // one before was taken, and says how many bytes it handed over in all.
  constexpr std::size_t kLimit = 20 * 1024 * 1024, kPart = 128 * 1024;
  const fs::path small = files / "small.png";
  shell_write(small, runtime::image_testing::png_of(2, 2));
  const struct {
    std::size_t size;
    std::string announce;  // empty: its size
    std::string_view refused;  // empty: staged
    std::size_t handed_over;
  } cases[] = {
      // Refused by the size it announces, before any part.
      {200 * 1024 * 1024, "", "单个附件不能超过 20 MiB", 0},
      // Announcing less: every part up to the limit is taken, the one that
      // would pass it is not.
      {200 * 1024 * 1024, "1", "单个附件不能超过 20 MiB", kLimit + kPart},
      {kLimit, "1", "", kLimit},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--image", small.string(), "--pad-to", std::to_string(c.size)};
    if (!c.announce.empty()) arguments.insert(arguments.end(), {"--announce", c.announce});
    auto owner = own(arguments);
    ASSERT_TRUE(owner->ready());
    const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
    const InvokeOutcome answer = paste_image(other);
    if (c.refused.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      ASSERT_EQ(answer.value.size(), 1u);
      EXPECT_EQ(answer.value[0]["size"], c.size);
    } else {
      EXPECT_EQ(answer.value, std::string(c.refused)) << c.size;
      EXPECT_EQ(attached(other), 0u);
    }
    EXPECT_EQ(owner->wait_line("ENDED "), std::to_string(c.handed_over)) << c.size << " " << c.announce;
  }
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
