/*
 * Exercises the file locks through separate handles on one lock file, within a process, between
 * threads and across fork and exec. The fixture gives each test a fresh temporary folder, and each
 * call of its open() yields a handle that competes with the others. Tests use fail_now to probe
 * what is held and block where waiting is the subject. In the two tests that fork, a pipe tells
 * the parent how far the child has come before it checks the lock.
 */
#include "kestrova/platform/locks.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kestrova/platform/paths.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place; afterwards it holds the name of
    // the created folder.
    char pattern[] = "/tmp/kestrova-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = *canonical_path(pattern);
    path_ = root_ / ".lock";
  }
  void TearDown() override { fs::remove_all(root_); }

  File open() {
    auto file = File::open_or_create(path_);
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }

  // True only for a refusal caused by a conflicting lock. Success and other errors both give
  // false, so a failed open or a system error cannot pass for contention.
  static bool busy(const SysResult<void>& result) { return !result && is_lock_busy(result.error()); }

  fs::path root_;
  fs::path path_;
};

TEST_F(LocksTest, TwoOpensInOneProcessExcludeEachOther) {
  File first = open();
  File second = open();
  ASSERT_TRUE(lock_file(first, LockKind::exclusive, LockWait::fail_now).has_value());
  EXPECT_TRUE(busy(lock_file(second, LockKind::shared, LockWait::fail_now)));
  EXPECT_TRUE(busy(lock_file(second, LockKind::exclusive, LockWait::fail_now)));

  first.close();  // closing releases the lock
  ASSERT_TRUE(lock_file(second, LockKind::shared, LockWait::fail_now).has_value());
  File third = open();
  EXPECT_TRUE(lock_file(third, LockKind::shared, LockWait::fail_now).has_value());
  // The shared locks of second and third cause this refusal. The handle opened here is a temporary
  // and closes at the end of the statement.
  EXPECT_TRUE(busy(lock_file(open(), LockKind::exclusive, LockWait::fail_now)));
}

TEST_F(LocksTest, DowngradeIsAtomicAndAFailedUpgradeKeepsTheSharedLock) {
  File holder = open();
  File other = open();
  ASSERT_TRUE(lock_file(holder, LockKind::exclusive, LockWait::fail_now).has_value());
  // Locking again through the same handle converts its lock without an unlock between. That other
  // gets a shared lock next shows the exclusive one is gone.
  ASSERT_TRUE(lock_file(holder, LockKind::shared, LockWait::fail_now).has_value());  // downgrade
  ASSERT_TRUE(lock_file(other, LockKind::shared, LockWait::fail_now).has_value());

  EXPECT_TRUE(busy(lock_file(holder, LockKind::exclusive, LockWait::fail_now)));  // upgrade refused
  // other must let go first, so that its next refusal can come only from holder's lock.
  ASSERT_TRUE(unlock_file(other).has_value());
  // The holder still has its shared lock after the refused upgrade.
  EXPECT_TRUE(busy(lock_file(other, LockKind::exclusive, LockWait::fail_now)));
  // With nobody else left, the upgrade succeeds.
  EXPECT_TRUE(lock_file(holder, LockKind::exclusive, LockWait::fail_now).has_value());
  // Refusing even a shared request tells a real upgrade from a shared lock that was merely kept.
  EXPECT_TRUE(busy(lock_file(other, LockKind::shared, LockWait::fail_now)));
}

TEST_F(LocksTest, ABlockingLockWaitsForAnotherThread) {
  File holder = open();
  ASSERT_TRUE(lock_file(holder, LockKind::exclusive, LockWait::block).has_value());
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    // The thread needs its own handle: a request through holder would convert the existing lock
    // instead of waiting for it.
    File mine = open();
    ASSERT_TRUE(lock_file(mine, LockKind::exclusive, LockWait::block).has_value());
    acquired = true;
  });
  // However slowly the thread starts, acquired stays false while holder has the lock, so timing
  // cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired);
  // Must come before join(), which would otherwise wait for a thread that can never get the lock.
  ASSERT_TRUE(unlock_file(holder).has_value());
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST_F(LocksTest, AKilledHolderProcessReleasesItsLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = File::open_or_create(path_);
    // _exit skips the test framework and the fixture's TearDown, which in the child would delete
    // the folder the parent still uses.
    if (!file || !lock_file(*file, LockKind::exclusive, LockWait::block)) ::_exit(1);
    char byte = 'x';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  // Blocks until the child has written its byte, which it does only once it holds the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  File mine = open();
  EXPECT_TRUE(busy(lock_file(mine, LockKind::shared, LockWait::fail_now)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child never unlocked; its lock went when the kernel closed the dead process's descriptors.
  EXPECT_TRUE(lock_file(mine, LockKind::exclusive, LockWait::block).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(LocksTest, AChildProgramDoesNotInheritTheLock) {
  File holder = open();
  ASSERT_TRUE(lock_file(holder, LockKind::exclusive, LockWait::fail_now).has_value());
  int exec_seen[2];  // closed on exec: its end of file tells that the child runs the new program
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  // A result of 0 is end of file, which needs every write end closed: the parent's by the close
  // above, the child's by close-on-exec.
  ASSERT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  // Closed only after the exec, since until then the forked child has its own copy of the
  // descriptor. The sleep is still running when other asks for the lock.
  holder.close();
  File other = open();
  EXPECT_TRUE(lock_file(other, LockKind::exclusive, LockWait::fail_now).has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kestrova::platform
