#pragma once

// What the store tests of opening, repair, runs and items share: an opened
// store, the rows they start from (written with plain SQL, so that a test
// depends only on the operation it exercises), a look at the instance lock,
// and a child process that is killed while it holds a store.

#include <kestrova/core/lib.hpp>
#include <kestrova/platform/files.hpp>
#include <kestrova/platform/locks.hpp>

#include "test_database.hpp"

#include <csignal>
#include <functional>
#include <string>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::core::testing {

inline constexpr std::string_view kProfileJson =
    R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})";

// A Store opened on "client.sqlite" in a fresh temporary folder.
struct OpenedStore {
  TempDir dir;
  std::filesystem::path database = dir.path() / "client.sqlite";
  Store store = ok(Store::open(database));
};

inline void insert_thread(Connection& db, std::string_view thread_id,
                          std::string_view title_state = "manual") {
  ok(db.execute(
      "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
      "VALUES(?1,'workspace-default','新会话',1,1,?2)",
      thread_id, title_state));
}

// A run of `thread_id` with its user and assistant messages numbered `first`
// and `first`+1.
inline void insert_run(Connection& db, std::string_view run_id, std::string_view thread_id,
                       std::string_view status, std::int64_t first = 1) {
  ok(db.execute(
      "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,content_schema) "
      "VALUES(?1,?2,?1,?3,?4,'问题',1000,1)",
      run_id, thread_id, status, kProfileJson));
  ok(db.execute(
      "INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
      "VALUES(?1||'-u',?2,?1,?3,'user','问题',0),(?1||'-a',?2,?1,?3+1,'assistant','',1)",
      run_id, thread_id, first));
}

// Links the run to the engine turn `turn_id` (binding the thread first when
// needed).
inline void insert_turn(Connection& db, std::string_view thread_id, std::string_view run_id,
                        std::string_view turn_id) {
  ok(db.execute(
      "INSERT OR IGNORE INTO engine_bindings VALUES(?1,'engine-'||?1,'0.1','state')", thread_id));
  ok(db.execute("INSERT INTO run_turns VALUES(?1,?2,?3)", run_id, thread_id, turn_id));
}

inline void insert_tool_call(Connection& db, std::string_view run_id, std::string_view call_id,
                             std::string_view status) {
  ok(db.execute("INSERT INTO tool_calls VALUES(?1,?2,'shell','{}','null','null',?3)", run_id,
                call_id, status));
}

inline void insert_item(Connection& db, std::string_view run_id, std::string_view source_id,
                        std::int64_t sequence, std::string_view status) {
  ok(db.execute(
      "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision) "
      "VALUES(?1||'/'||?2,?1,?2,?3,'message','部分',?4,1)",
      run_id, source_id, sequence, status));
}

// What a store result failed with, for comparing with a user text: the
// text of a StoreError::Message, the display text (prefixed with its kind's
// words) of any other error, and "<ok>" for a success.
template <class T>
std::string failure_text(const StoreResult<T>& result) {
  if (result) return "<ok>";
  if (result.error().kind() == StoreError::Kind::Message) return result.error().text();
  return result.error().display();
}

// Whether nobody holds the lock of the lock file `lock_path` (takes it and
// lets it go again).
inline bool lock_is_free(const std::filesystem::path& lock_path) {
  auto file = platform::File::open_or_create(lock_path);
  if (!file) return false;
  return platform::lock_file(*file, platform::LockKind::exclusive, platform::LockWait::fail_now)
      .has_value();
}

// A forked child that runs some work (opening a store, writing rows), tells
// the parent it is done and then waits to be killed. The constructor returns
// once the work has finished; destroying the child kills it with SIGKILL, so
// whatever it holds is let go only the way a crashed process lets go.
class KilledChild {
 public:
  explicit KilledChild(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      char done = 'x';
      try {
        work();
        done = 'k';
      } catch (...) {
      }
      (void)!::write(fds[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char done = 0;
    worked_ = ::read(fds[0], &done, 1) == 1 && done == 'k';
    ::close(fds[0]);
  }
  ~KilledChild() { kill(); }
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;

  // Whether the work ran to its end without throwing.
  bool worked() const { return worked_; }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool worked_ = false;
};

}  // namespace kestrova::core::testing
