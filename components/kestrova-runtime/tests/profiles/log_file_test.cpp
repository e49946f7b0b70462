// Logs of child processes: creation with registration and lock file, the
// name and registration checks, trimming by a lone opener, sharing between
// processes, and pruning.

#include "kestrova/runtime/profiles/log_file.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrova/platform/locks.hpp"
#include "profiles_testing.hpp"

namespace kestrova::runtime::log_file {
namespace {

namespace fs = std::filesystem;
using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;

// Turns success into an empty string, so that a failing comparison prints the error text instead
// of just false.
std::string failure(const TextResult<>& result) { return result ? "" : result.error(); }

// The registration and the lock file lie beside the log, each named after it with a leading dot.
// The second append finds them there and adds its text to the same log.
TEST(LogFile, FirstOpenCreatesLogRegistrationAndLock) {
  TempDir dir;
  const fs::path log = dir.path() / "logs" / "a.log";
  ASSERT_EQ(failure(append(log, "一行\n")), "");
  ASSERT_EQ(failure(append(log, "two\n")), "");
  EXPECT_EQ(read_file(log), "一行\ntwo\n");
  EXPECT_EQ(read_file(dir.path() / "logs" / ".a.log.owned.json"), R"({"schema":1,"name":"a.log"})");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / ".a.log.lock"));
  EXPECT_EQ(fs::file_size(dir.path() / "logs" / ".a.log.lock"), 0u);
}

// A registration that is not JSON, lacks a key or has an extra one counts as damaged. One that
// decodes but has another name or schema number is an identity mismatch, which has a text of its
// own.
TEST(LogFile, NamesAndRegistrationsAreChecked) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string registration;  // written before the open when not empty
    std::string expected;
  };
  // The ending must be lower-case .log, and a percent sign, a control character or a byte that is
  // not UTF-8 is refused. Chinese characters pass, and so does a bare ".log".
  const Case cases[] = {
      {"a.txt", "", "日志名称无效"},
      {"a.LOG", "", "日志名称无效"},
      {"a%b.log", "", "日志名称无效"},
      {"a\x01.log", "", "日志名称无效"},
      {std::string("\xff.log"), "", "日志名称无效"},
      {".log", "", ""},
      {"构建.log", "", ""},
      {"b.log", "not json", "日志登记损坏"},
      {"c.log", R"({"schema":1,"name":"c.log","extra":1})", "日志登记损坏"},
      {"d.log", R"({"schema":1})", "日志登记损坏"},
      {"e.log", R"({"schema":1,"name":"x.log"})", "日志登记身份不一致"},
      {"f.log", R"({"schema":2,"name":"f.log"})", "日志登记身份不一致"},
      {"g.log", R"({"schema":1,"name":"g.log"})", ""},
  };
  for (const Case& c : cases) {
    // Only the registration is written, not the log. The last row shows that a matching
    // registration without its log still opens.
    if (!c.registration.empty()) write_file(dir.path() / ("." + c.name + ".owned.json"), c.registration);
    auto opened = open(dir.path() / c.name);
    EXPECT_EQ(opened ? "" : opened.error(), c.expected) << c.name;
  }
}

// Without a registration the file may belong to someone else. The append must neither change it
// nor add a registration, which would claim it for later opens and prunes.
TEST(LogFile, AFileWithoutRegistrationIsLeftAlone) {
  TempDir dir;
  write_file(dir.path() / "a.log", "someone else's");
  EXPECT_EQ(failure(append(dir.path() / "a.log", "x")), "日志位置存在未登记文件，已保留");
  EXPECT_EQ(read_file(dir.path() / "a.log"), "someone else's");
  EXPECT_FALSE(fs::exists(dir.path() / ".a.log.owned.json"));
}

TEST(LogFile, LinksOnThePathAreRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  EXPECT_EQ(failure(append(dir.path() / "linked" / "a.log", "x")), "研究路径不能包含链接或重解析点");
  // The refusal comes before any file is created, so the folder behind the link stays empty.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

TEST(LogFile, ALoneOpenerTrimsOnlyPastTheLimit) {
  TempDir dir;
  // A log of exactly the limit stays whole, and one byte more makes it trimmed.
  for (const std::uint64_t size : {kTrimAbove, kTrimAbove + 1}) {
    const fs::path log = dir.path() / ("size-" + std::to_string(size) + ".log");
    // Creates the registration first. A log that was only written by the helper would be refused
    // as unregistered.
    ASSERT_EQ(failure(append(log, "")), "");
    std::string content(size, 'a');
    // Puts a changing digit at every 4096th byte, so that a tail cut at the wrong place differs
    // from the expected one instead of being the same run of letters.
    for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('0' + (i / 4096) % 10);
    write_file(log, content);
    // Appending nothing still opens the log, and trimming is part of opening.
    ASSERT_EQ(failure(append(log, "")), "");
    const std::string after = read_file(log);
    if (size == kTrimAbove) {
      EXPECT_EQ(after, content);
    } else {
      // The marker is put in front of the last kTrimKeeps bytes, so the trimmed log is longer than
      // kTrimKeeps by the length of the marker.
      EXPECT_EQ(after, std::string(kTrimMarker) + content.substr(content.size() - kTrimKeeps));
    }
  }
}

TEST(LogFile, ASecondProcessSharesTheOpenLogAndDoesNotTrim) {
  TempDir dir;
  const fs::path log = dir.path() / "shared.log";
  auto first = open(log);
  ASSERT_TRUE(first) << first.error();
  // Ten bytes past the limit: a lone opener would trim this log, but the first handle is still
  // open when the child opens it.
  const std::string big(kTrimAbove + 10, 'x');
  ASSERT_TRUE(first->write(big));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the parent's exit handlers or flushing its
  // copied output buffers, and hands the result over as the exit code.
  if (child == 0) _exit(append(log, "child\n") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The first handle last wrote before the child did. Its text must still land after the child's
  // line and not over it.
  ASSERT_TRUE(first->write("parent\n"));
  EXPECT_EQ(read_file(log), big + "child\nparent\n");
}

// A prune removes a log and then the lock file it held: an opener that was
// waiting on that lock meanwhile must not keep a lock on the removed file,
// which would leave the new log unguarded against the next prune.
TEST(LogFile, AnOpenerWaitingOnARemovedLockFileLocksTheNewOne) {
  TempDir dir;
  const fs::path log = dir.path() / "raced.log";
  ASSERT_TRUE(append(log, "old\n"));
  const fs::path lock = dir.path() / ".raced.log.lock";
  // The test plays the pruner here and holds the lock file exclusively, as a prune would while it
  // removes the log.
  auto pruner = platform::File::open_or_create(lock);
  ASSERT_TRUE(pruner);
  ASSERT_TRUE(platform::lock_file(*pruner, platform::LockKind::exclusive, platform::LockWait::fail_now));

  // Carries the result out of the thread. It is read after the join, so the checks stay on the
  // test's own thread.
  std::promise<TextResult<LogFile>> opened;
  std::thread opener([&] { opened.set_value(open(log)); });
  // The opener waits on the held lock; then the log goes as a prune removes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The unlock comes only after all three files are gone. Unlocked earlier, the opener could get
  // its lock while the old log is still there, and the case would not be tested.
  fs::remove(log);
  fs::remove(dir.path() / ".raced.log.owned.json");
  fs::remove(lock);
  ASSERT_TRUE(platform::unlock_file(*pruner));
  opener.join();
  auto reopened = opened.get_future().get();
  ASSERT_TRUE(reopened) << reopened.error();

  // The lock file at its place is the one the open log holds.
  auto probe = platform::File::open_or_create(lock);
  ASSERT_TRUE(probe);
  // The probe opens whatever file lies at the path now. Had the opener kept its lock on the
  // removed file, this exclusive lock would succeed.
  EXPECT_FALSE(platform::lock_file(*probe, platform::LockKind::exclusive, platform::LockWait::fail_now));
  ASSERT_TRUE(reopened->write("new\n"));
  EXPECT_EQ(read_file(log), "new\n");
}

class PruneTest : public ::testing::Test {
 protected:
  // A fixed time that is passed to prune and from which each log's age is counted, so the results
  // do not depend on the real clock.
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  TempDir dir;

  // The log is made through append so that it has its registration. Resizing changes the write
  // time, so the time must be set last.
  fs::path make_log(const std::string& name, std::int64_t age_ms, std::uint64_t size = 10) {
    const fs::path log = dir.path() / name;
    EXPECT_TRUE(append(log, ""));
    fs::resize_file(log, size);
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow - age_ms));
    fs::last_write_time(log, std::chrono::file_clock::from_sys(when));
    return log;
  }
  // Besides answering for the log, this checks that log and registration stay or go together. It
  // therefore does not suit a test that removes just one of them.
  bool kept(const std::string& name) {
    const bool log = fs::exists(dir.path() / name);
    EXPECT_EQ(log, fs::exists(dir.path() / ("." + name + ".owned.json"))) << name;
    return log;
  }
};

TEST_F(PruneTest, KeepsTheNewestProtectedAndOpenLogsAndRemovesOldOnes) {
  constexpr std::int64_t kDay = 86'400'000;
  // These are 1 to 3 milliseconds old and take the three places that are kept whatever their age,
  // so the logs below are judged by the other rules.
  for (int i = 1; i <= 3; ++i) make_log("new" + std::to_string(i) + ".log", i);
  // An age equal to the limit is already too old, while one millisecond less is kept.
  make_log("exactly14.log", kMaxAgeMs);
  make_log("almost14.log", kMaxAgeMs - 1);
  const fs::path guarded = make_log("guarded.log", 30 * kDay);
  make_log("open.log", 31 * kDay);
  make_log("old.log", 40 * kDay);
  // Must stay open through the prune: it is the open handle that saves this 31-day-old log.
  auto held = open(dir.path() / "open.log");
  ASSERT_TRUE(held);
  ASSERT_EQ(failure(prune(dir.path(), {guarded}, kNow)), "");
  for (const char* name : {"new1.log", "new2.log", "new3.log", "almost14.log", "guarded.log", "open.log"}) {
    EXPECT_TRUE(kept(name)) << name;
  }
  EXPECT_FALSE(kept("exactly14.log"));
  EXPECT_FALSE(kept("old.log"));
  EXPECT_FALSE(fs::exists(dir.path() / ".old.log.lock"));
}

TEST_F(PruneTest, TheThreeNewestStayHoweverOldTheyAre) {
  constexpr std::int64_t kDay = 86'400'000;
  // The ages are 20, 21, 22 and 23 days, all past the limit, so only the fourth newest, l3, may
  // go.
  for (int i = 0; i < 4; ++i) make_log("l" + std::to_string(i) + ".log", (20 + i) * kDay);
  ASSERT_EQ(failure(prune(dir.path(), {}, kNow)), "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kept("l" + std::to_string(i) + ".log")) << i;
  EXPECT_FALSE(kept("l3.log"));
}

TEST_F(PruneTest, RemovesTheOldestWhileTheFolderIsTooLarge) {
  const std::uint64_t quarter = kMaxFolderBytes / 4;
  // The ages run from 6 seconds for l0 down to 1 second for l5, so age alone removes none of them.
  for (int i = 0; i < 6; ++i) make_log("l" + std::to_string(i) + ".log", 1000 * (6 - i), quarter);
  // Six quarters: the two oldest must go to come down to the limit.
  ASSERT_EQ(failure(prune(dir.path(), {}, kNow)), "");
  EXPECT_FALSE(kept("l0.log"));
  EXPECT_FALSE(kept("l1.log"));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(kept("l" + std::to_string(i) + ".log")) << i;
}

TEST_F(PruneTest, SkipsMissingLogsAndReportsDamagedRegistrationsAfterTheRest) {
  constexpr std::int64_t kDay = 86'400'000;
  // A folder that does not exist is nothing to prune, not an error.
  EXPECT_EQ(failure(prune(dir.path() / "missing", {}, kNow)), "");
  // Fill the three protected places, so that the 30-day-old logs below are really up for removal.
  for (int i = 0; i < 3; ++i) make_log("n" + std::to_string(i) + ".log", i);
  make_log("gone.log", 30 * kDay);
  fs::remove(dir.path() / "gone.log");
  make_log("damaged.log", 30 * kDay);
  write_file(dir.path() / ".damaged.log.owned.json", "{");
  make_log("old.log", 30 * kDay);
  // The damaged registration does not stop the walk: old.log is still removed, and the error is
  // returned at the end.
  EXPECT_EQ(failure(prune(dir.path(), {}, kNow)), "日志登记损坏");
  EXPECT_FALSE(fs::exists(dir.path() / "old.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "damaged.log"));
  // With its log missing, the entry is skipped as a whole and its registration stays.
  EXPECT_TRUE(fs::exists(dir.path() / ".gone.log.owned.json"));
}

}  // namespace
}  // namespace kestrova::runtime::log_file
