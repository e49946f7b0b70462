/*
 * Checks the session record of a thread, a JSON file under state/sessions/ that lists its runs,
 * the active run and the time of last activity. begin_run creates or extends the record,
 * finish_run clears the active run, and both refuse a record that load_session refuses. The
 * refusals tested here leave the stored bytes as they were. A cleanup job for the same thread
 * under state/cleanup/ blocks new runs, even if it appears while the session is being written. The
 * last test compares state/active.json with a JSON value.
 */
#include "kestrova/core/storage/project_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "storage_testing.hpp"

namespace kestrova::core::testing {
namespace {

namespace session = project_session;

// Ids are lower-case UUIDs; the tests use an upper-case one and plain words as bad input. The
// thread id starts with 0, so it sorts before the second thread in the listing test.
constexpr std::string_view kSessionThread = "0b6f8c3e-2a41-4d7e-9c1a-5e3f7b2d8a90";
constexpr std::string_view kRunA = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr std::string_view kRunB = "1a2b3c4d-0000-4000-8000-000000000002";

class ProjectSessionTest : public StorageTest {
 protected:
  // Builds the path by hand, so the tests also pin where the record is stored.
  fs::path session_file(std::string_view thread = kSessionThread) {
    return root_ / "state" / "sessions" / (std::string(thread) + ".json");
  }
  // For sessions that must exist. The outer result tells whether reading worked and the inner
  // optional whether there is a session; if either is missing, the test fails but goes on with an
  // empty Session instead of dereferencing nothing.
  Session load(std::string_view thread = kSessionThread) {
    auto loaded = session::load_session(root_, thread);
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : Session{};
  }
};

TEST(DamagedRecordErrorTest, NamesTheReadersMessageAndPlace) {
  EXPECT_EQ(session::damaged_record_error({"expected value", 3, 7}),
            "工程活动记录损坏，材料已保留：expected value at line 3 column 7");
}

TEST_F(ProjectSessionTest, RunsBeginAndFinish) {
  // No session yet: nothing to load, finishing writes nothing, beginning makes one.
  auto none = session::load_session(root_, kSessionThread);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(session::finish_run(root_, kSessionThread, kRunA, 100));
  // Not even the state folder is made when there is no session to finish.
  EXPECT_FALSE(fs::exists(root_ / "state"));
  ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunA, 100));
  // Compares the exact text: field order, two-space indent and no line break at the end. A change
  // in how records are written shows up here even if they still load.
  EXPECT_EQ(read_file(session_file()), "{\n  \"thread\": \"" + std::string(kSessionThread) + "\",\n  \"runs\": [\n    \"" +
                                           std::string(kRunA) + "\"\n  ],\n  \"active_run\": \"" + std::string(kRunA) +
                                           "\",\n  \"last_activity_ms\": 100\n}");

  // Again with the same run, and at an earlier time: one entry, the later time kept.
  ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunA, 50));
  EXPECT_EQ(load(), (Session{std::string(kSessionThread), {std::string(kRunA)}, std::string(kRunA), 100}));

  // Finishing another run changes nothing, byte for byte.
  const std::string before = read_file(session_file());
  // Run B is not the active one, so its time of 500 is ignored as well.
  ASSERT_TRUE(session::finish_run(root_, kSessionThread, kRunB, 500));
  EXPECT_EQ(read_file(session_file()), before);

  // Run A was not finished, yet B may begin: it is added after A and takes over as the active run.
  // Finishing B then leaves no active run and the time at 300.
  ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunB, 200));
  ASSERT_TRUE(session::finish_run(root_, kSessionThread, kRunB, 300));
  EXPECT_EQ(load(), (Session{std::string(kSessionThread), {std::string(kRunA), std::string(kRunB)}, std::nullopt, 300}));

  EXPECT_EQ(session::begin_run(root_, kSessionThread, "RUN", 1), std::unexpected(std::string("工程活动身份无效")));
  EXPECT_EQ(session::begin_run(root_, "thread", kRunA, 1), std::unexpected(std::string("工程活动身份无效")));
}

TEST_F(ProjectSessionTest, InconsistentOrDamagedRecordsAreRefusedAndKept) {
  std::string upper(kSessionThread);
  // The same UUID in capitals no longer equals the thread id in the file name, which is compared
  // as text. The cast to unsigned char is there because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string run = "\"" + std::string(kRunA) + "\"";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule: thread matches the file name, at least one run, well-formed run
  // ids, active run among the runs, no unknown fields, complete JSON.
  const std::vector<Case> cases = {
      {R"({"thread": ")" + upper + R"(", "runs": [)" + run + R"(], "last_activity_ms": 1})", "工程活动记录身份不一致"},
      {R"({"thread": ")" + std::string(kSessionThread) + R"(", "runs": [], "last_activity_ms": 1})", "工程活动记录身份不一致"},
      {R"({"thread": ")" + std::string(kSessionThread) + R"(", "runs": ["RUN"], "last_activity_ms": 1})", "工程活动身份无效"},
      {R"({"thread": ")" + std::string(kSessionThread) + R"(", "runs": [)" + run + R"(], "active_run": ")" +
           std::string(kRunB) + R"(", "last_activity_ms": 1})",
       "工程活动记录的执行身份不一致"},
      {R"({"thread": ")" + std::string(kSessionThread) + R"(", "runs": [)" + run + R"(], "last_activity_ms": 1, "x": 1})",
       "工程活动记录损坏，材料已保留：unknown field"},
      {"{\"thread\": ", "工程活动记录损坏，材料已保留："},
  };
  for (const Case& c : cases) {
    write_file(session_file(), c.text);
    auto loaded = session::load_session(root_, kSessionThread);
    ASSERT_FALSE(loaded) << c.text;
    // Only the start is compared, because the parser's own message and position may follow.
    EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
    auto begun = session::begin_run(root_, kSessionThread, kRunA, 5);
    ASSERT_FALSE(begun);
    // begin_run has to pass on the reader's error. If it treated a damaged record as no session,
    // it would write a new one over the kept material.
    EXPECT_EQ(begun.error(), loaded.error());
    EXPECT_FALSE(session::finish_run(root_, kSessionThread, kRunA, 5));
    EXPECT_EQ(read_file(session_file()), c.text);  // kept as it was
  }
}

TEST_F(ProjectSessionTest, ListingSkipsLeftoverTemporariesAndRefusesOtherNames) {
  EXPECT_EQ(session::list_sessions(root_), std::vector<std::string>());
  const std::string second = "ffffffff-0000-4000-8000-000000000000";
  // Begun in reverse order, so the expected list shows sorting by name and not by creation.
  ASSERT_TRUE(session::begin_run(root_, second, kRunA, 1));
  ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunA, 1));
  write_file(root_ / "state" / "sessions" / ".tmpAb3dE9", "{\"thread\"");  // a write cut short
  EXPECT_EQ(session::list_sessions(root_), (std::vector<std::string>{std::string(kSessionThread), second}));

  write_file(root_ / "state" / "sessions" / "notes.txt", "");
  EXPECT_EQ(session::list_sessions(root_), std::unexpected(std::string("工程活动记录文件名无效")));
  fs::remove(root_ / "state" / "sessions" / "notes.txt");
  // A leftover is .tmp plus six characters. With seven this name is no longer taken for one and
  // fails the listing.
  write_file(root_ / "state" / "sessions" / ".tmpAb3dE9x", "");
  EXPECT_EQ(session::list_sessions(root_), std::unexpected(std::string("工程活动记录文件名无效")));
  fs::remove(root_ / "state" / "sessions" / ".tmpAb3dE9x");
  // The .json ending is accepted here but the part before it is not a valid id, hence the other
  // error.
  write_file(root_ / "state" / "sessions" / "Thread.json", "");
  EXPECT_EQ(session::list_sessions(root_), std::unexpected(std::string("工程活动身份无效")));
  fs::remove(root_ / "state" / "sessions" / "Thread.json");

  // The records stay intact and readable through the link, so the refusal is about the link alone.
  fs::rename(root_ / "state" / "sessions", root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "state" / "sessions");
  EXPECT_EQ(session::list_sessions(root_), std::unexpected(std::string("研究路径不能包含链接或重解析点")));
  EXPECT_EQ(session::load_session(root_, kSessionThread), std::unexpected(std::string("研究路径不能包含链接或重解析点")));
}

TEST_F(ProjectSessionTest, CleanupJobBlocksNewRuns) {
  ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunA, 10));
  ASSERT_TRUE(session::finish_run(root_, kSessionThread, kRunA, 20));
  const std::string before = read_file(session_file());
  const fs::path job = root_ / "state" / "cleanup" / (std::string(kSessionThread) + ".json");
  // The presence of the job is what blocks; the folder used below has no content to read at all.
  write_file(job, "{}");
  EXPECT_EQ(session::begin_run(root_, kSessionThread, kRunB, 30), std::unexpected(std::string("工程临时目录尚未完成回收，请重试")));
  EXPECT_EQ(read_file(session_file()), before);
  fs::remove(job);
  fs::create_directories(job);  // a folder of that name blocks as well
  EXPECT_EQ(session::begin_run(root_, kSessionThread, kRunB, 30), std::unexpected(std::string("工程临时目录尚未完成回收，请重试")));
  EXPECT_EQ(read_file(session_file()), before);
  fs::remove(job);
  EXPECT_TRUE(session::begin_run(root_, kSessionThread, kRunB, 30));
}

// A cleanup that writes its job while begin_run writes the session: the second look sees it and
// the session goes back to what it was (no file for a new thread), so the cleanup's comparison of
// the session still holds. The job appears as soon as the session's temporary file does.
TEST_F(ProjectSessionTest, JobWrittenDuringTheSessionWriteRefusesTheRunAndRestoresTheSession) {
  // A refusal puts things back, so the pass without a session leaves no file behind and the second
  // pass can start from its own record.
  for (const bool existing : {false, true}) {
    std::string before;
    if (existing) {
      ASSERT_TRUE(session::begin_run(root_, kSessionThread, kRunA, 10));
      ASSERT_TRUE(session::finish_run(root_, kSessionThread, kRunA, 20));
      before = read_file(session_file());
    }
    // The folder must exist before inotify can watch it. The job's folder is made ahead too, so
    // the thread has little left to do once it wakes.
    fs::create_directories(root_ / "state" / "sessions");
    const fs::path job = root_ / "state" / "cleanup" / (std::string(kSessionThread) + ".json");
    fs::create_directories(job.parent_path());

    int refusals = 0;
    // Whether the job lands before the second look is a race, so up to 20 attempts are made and
    // the first refusal ends the loop.
    for (int attempt = 0; attempt < 20 && refusals == 0; ++attempt) {
      int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      // The watch is in place before begin_run starts, so the event is queued even if the thread
      // gets to poll late.
      ASSERT_GE(::inotify_add_watch(watch, (root_ / "state" / "sessions").c_str(), IN_CREATE), 0);
      std::thread cleaner([&] {
        alignas(inotify_event) char buffer[4096];
        pollfd ready{watch, POLLIN, 0};
        // The wait ends after 5000 ms, so join cannot hang if no file is created. The event's
        // content is not examined; its arrival is enough.
        if (::poll(&ready, 1, 5000) == 1 && ::read(watch, buffer, sizeof buffer) > 0) write_file(job, "{}");
      });
      auto begun = session::begin_run(root_, kSessionThread, kRunB, 30);
      // After the join the job is either written or will not be, so the removal at the end of the
      // attempt cannot miss it.
      cleaner.join();
      ::close(watch);
      if (!begun) {
        EXPECT_EQ(begun.error(), "工程临时目录尚未完成回收，请重试");
        ++refusals;
        if (existing) {
          EXPECT_EQ(read_file(session_file()), before);
        } else {
          EXPECT_FALSE(fs::exists(session_file()));
        }
      } else {
        // The job came after the second look; put things back for the next attempt.
        fs::remove(session_file());
        if (existing) write_file(session_file(), before);
      }
      // A job left here would make the next attempt fail at the first look and count as a refusal
      // without testing the race.
      fs::remove(job);
    }
    EXPECT_EQ(refusals, 1);
  }
}

TEST_F(ProjectSessionTest, ActiveStateComparesAsJsonValues) {
  const auto value = nlohmann::json::parse(R"({"b": [1, "x"], "a": {"n": 2}})");
  EXPECT_FALSE(session::active_state_matches(root_, value));  // no file
  struct Case {
    std::string stored;
    bool matches;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"n":2},"b":[1,"x"]})", true},
      {"{\n  \"b\": [1, \"x\"],\n  \"a\": {\"n\": 2}\n}", true},
      {R"({"a":{"n":2.0},"b":[1,"x"]})", false},
      {R"({"a":{"n":2},"b":["x",1]})", false},
      {R"({"a":{"n":2},"b":[1,"x"],"c":null})", false},
      {R"({"a":{"n":2},"b":[1,"x"])", false},
  };
  for (const Case& c : cases) {
    write_file(root_ / "state" / "active.json", c.stored);
    EXPECT_EQ(session::active_state_matches(root_, value), c.matches) << c.stored;
  }
}

}  // namespace
}  // namespace kestrova::core::testing
