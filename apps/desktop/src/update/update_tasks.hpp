#pragma once

// The automatic update tasks: the desktop update task (every 60 s: the update cache swept, an
// automatic check, and the download of what it found), the market data's reconcile task (every
// 60 s) and the research update task (every 15 s: the automatic research release pass). Each
// runs its first pass at once and then on the interval rule of base::next_tick; passes of one
// task never overlap. A change of the update channel starts one extra desktop check and one extra
// research pass (restart_check_tasks). The exit aborts all of them before the runtime goes.

#include <chrono>
#include <mutex>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/async/task.hpp"
#include "input/general_commands.hpp"

namespace kestrova::desktop::window {
class AppHandle;
}

namespace kestrova::desktop::update {

// The tasks' periods (tests register their own) and the running tasks.
struct UpdateTasks {
  std::chrono::milliseconds desktop_period{60'000};
  std::chrono::milliseconds research_period{15'000};
  // False: start_tasks starts no periodic task (tests of the single operations).
  bool automatic = true;

  // Keeps `task` until the exit; aborts it at once when the exit has begun. Finished tasks go.
  void add(base::TaskHandle<void> task);
  // From now on nothing is kept: the tasks kept so far, for the exit to abort and join.
  std::vector<base::TaskHandle<void>> take_all();

 private:
  std::mutex mutex_;
  std::vector<base::TaskHandle<void>> running_;
  bool closed_ = false;
};

namespace automatic_updates {

// One pass of the desktop update task: the sweep on a worker, an automatic check and, when it
// answers "available", the download; every outcome dropped.
base::Awaitable<void> desktop_pass(window::AppHandle& app);

// Runs `pass` at once and then on every tick of `period` (base::next_tick) until aborted.
base::Awaitable<void> run_periodically(std::chrono::milliseconds period, std::function<base::Awaitable<void>()> pass);

// Starts the desktop update task, the market data's reconcile task (with the period of a
// registered shell::DataTasks, else its own) and the research update task, in that order, once.
void start_tasks(window::AppHandle& app);

// The exit's part: every automatic task and one-shot check aborted and awaited.
base::Awaitable<void> stop_tasks(window::AppHandle& app);

}  // namespace automatic_updates

namespace update_checks {

// After a change of channel: both request counters bumped (what waits or is in flight ends
// "superseded"), then one desktop check and one research pass, each a task of its own.
void restart_check_tasks(window::AppHandle& app);

// What `general_set` runs a change of the settings through: the check lock, the refusal of a
// channel switch while an update runs, and the start over on the new channel.
input::general_commands::SettingsChannel settings_channel(window::AppHandle& app);

}  // namespace update_checks
}  // namespace kestrova::desktop::update
