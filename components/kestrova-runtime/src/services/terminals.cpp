/*
 * Keeps the open terminals of a profile, each a shell run through an engine of its own. Starting
 * one registers it and spawns a task that moves the engine's output events into a bounded buffer,
 * which readers poll by sequence number. Input goes straight to the engine after paste cleaning.
 * The registry's mutex guards the map, while each terminal has one mutex for its output state and
 * another for its activity and paste flag. Closing takes the terminal out of the map and shuts its
 * engine down, which makes the task finish.
 */
#include "kestrova/runtime/services/terminals.hpp"


#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/codex/command_exec.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;


namespace terminals {

namespace {

// The task of a terminal ends with "exited" or "failed", and neither counts as active.
bool terminals_active_status(const std::string& status) { return status == "starting" || status == "running"; }

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Appends pasted text to `out` without the characters a paste may not carry:
// the C0 controls but tab, line feed and carriage return (ESC among them, which
// could end the paste early), DEL and the C1 controls (UTF-8 C2 80..C2 9F).
void terminals_append_pasted(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      // U+0085 is C2 85 and is dropped as a pair; U+00A9 is C2 A9, outside the range, and both its
      // bytes stay.
      if (next >= 0x80 && next <= 0x9F) {
        ++at;
        continue;
      }
    }
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) continue;
    out.push_back(text[at]);
  }
}

// The front end sends what the user types as it stands and a paste cleaned,
// between the markers when the shell asked for them; this holds the markers
// shut from inside a paste all the same. A write holding the start marker
// opens a paste; the rest of it and of the writes after it are pasted text
// until a write ends with the end marker, which closes it. Typed keys never
// hold the marker, so they pass unchanged.
std::string terminals_guard_paste(std::string text, bool& paste_open) {
  std::size_t from = 0;
  if (!paste_open) {
    const auto start = text.find(kPasteStart);
    if (start == std::string::npos) return text;
    // What stands before the paste, and the start marker itself, lies ahead of `from` and is
    // copied unchanged; cleaning it too would strip the marker's ESC.
    from = start + kPasteStart.size();
    paste_open = true;
  }
  // Only an end marker at the very end of the write closes the paste. One further in loses its ESC
  // in the cleaning: start, "a", end, "b", end comes out as start, "a[201~b", end.
  const bool closes = text.size() - from >= kPasteEnd.size() && text.ends_with(kPasteEnd);
  const std::string_view body = std::string_view(text).substr(from, text.size() - from - (closes ? kPasteEnd.size() : 0));
  std::string out = text.substr(0, from);
  terminals_append_pasted(out, body);
  if (closes) {
    out += kPasteEnd;
    paste_open = false;
  }
  return out;
}

// The task of one terminal: runs the shell until it ends, keeping its output.
asio::awaitable<void> terminals_run(std::shared_ptr<Terminal> terminal, std::shared_ptr<agent::EventSubscriber> events,
                                    std::vector<std::string> command,
                                    std::vector<std::pair<std::string, std::string>> environment, fs::path cwd,
                                    std::uint16_t cols, std::uint16_t rows) {
  auto executor = co_await asio::this_coro::executor;
  auto engine = terminal->engine;
  // The shell's request runs as its own task because it answers only when the shell ends, and the
  // output events must be read meanwhile.
  auto exec = base::spawn_task(executor, codex::terminal::exec(*engine, terminal->id, std::move(command),
                                                               std::move(cwd), cols, rows, std::move(environment)));
  std::optional<codex::EngineResult<nlohmann::json>> ended;
  std::string status;
  std::optional<std::string> error;
  for (;;) {
    auto next = events->try_next();
    if (next) {
      if (std::holds_alternative<agent::TransportClosed>(*next)) {
        status = "failed";
        error = std::string(kDisconnected);
        break;
      }
      if (auto* note = std::get_if<agent::Notification>(&*next)) {
        // A notification without a processId yields a null value here, which equals no id, so it
        // is passed over.
        if (note->method == codex::terminal::kOutputDelta && note->params.is_object() &&
            note->params.value("processId", nlohmann::json()) == terminal->id &&
            note->params.contains("deltaBase64") && note->params["deltaBase64"].is_string()) {
          const auto& piece = note->params["deltaBase64"].get_ref<const std::string&>();
          {
            std::lock_guard lock(terminal->activity_mutex);
            terminal_activity::feed_output(terminal->activity, piece);
          }
          // The state lock covers both the new chunk and its sequence number, so a reader sees
          // them together. The activity lock is already released, and the two are not nested.
          std::lock_guard lock(terminal->state_mutex);
          push_output(terminal->state, piece);
        }
      }
      continue;
    }
    // Empty only means that nothing is waiting now; another error ends the terminal as failed.
    if (next.error().kind != agent::EventStreamError::Kind::Empty) {
      status = "failed";
      error = next.error().display();
      break;
    }
    // Every piece that arrived before the end has been taken.
    if (ended) {
      if (*ended) {
        status = "exited";
      } else {
        status = "failed";
        // The engine's end fails the request before its closed transport
        // reaches the events: both mean the connection is gone.
        error = ended->error().kind() == agent::AgentError::Kind::ProcessTerminated ? std::string(kDisconnected)
                                                                                    : ended->error().display();
      }
      break;
    }
    // Waits for the end of the shell, or a moment for more output.
    auto joined = co_await exec.join_for(std::chrono::milliseconds(15));
    if (joined) {
      if (*joined) {
        // Only noted here. The loop goes round again and empties the event queue before it acts on
        // the end, so the shell's last output isn't lost.
        ended = std::move(**joined);
      } else {
        // A task that ended without a result is treated like a terminated process, which the
        // branch above turns into the disconnected message.
        ended = codex::EngineResult<nlohmann::json>(std::unexpected(agent::AgentError::process_terminated()));
      }
    }
  }
  {
    // Must come after the last push_output, which sets the status back to "running". It comes
    // before the engine's shutdown, so readers learn of the end without waiting for that.
    std::lock_guard lock(terminal->state_mutex);
    terminal->state.status = status;
    terminal->state.error = error;
  }
  (void)co_await engine->shutdown();
  events.reset();
  // Reached with the request still open when the transport closed or the event stream failed
  // first.
  if (!ended) {
    exec.abort();
    (void)co_await exec.join();
  }
}

}  // namespace

TextResult<> validate_size(std::uint16_t cols, std::uint16_t rows) {
  // Both ends are allowed: 2 to 500 columns and 1 to 300 rows.
  if (cols < 2 || cols > 500 || rows < 1 || rows > 300) return std::unexpected(std::string(kInvalidSize));
  return {};
}

// The caller holds the terminal's state mutex. The data is still base64 here, so 3 bytes of shell
// output count as 4 towards the limit.
void push_output(TerminalOutputState& state, std::string data) {
  state.last_sequence += 1;
  state.buffered_bytes += data.size();
  state.chunks.push_back(TerminalOutputChunk{state.last_sequence, std::move(data)});
  // Drops the oldest chunks first but keeps the newest even when it alone exceeds the limit, so
  // the latest output can still be read.
  while (state.buffered_bytes > kBufferLimit && state.chunks.size() > 1) {
    state.buffered_bytes -= state.chunks.front().data.size();
    state.chunks.pop_front();
  }
  state.status = "running";
}

asio::awaitable<TextResult<std::string>> start(std::shared_ptr<ProfileRuntime> runtime, std::vector<std::string> command,
                                               fs::path cwd, std::uint16_t cols, std::uint16_t rows) {
  if (auto size = validate_size(cols, rows); !size) co_return std::unexpected(size.error());
  if (command.empty()) co_return std::unexpected(std::string(kEmptyCommand));
  auto& registry = runtime->terminals();
  // Held until the terminal is registered, so that two starts can't both take the last free place.
  // Other calls that need the registry wait during the launch.
  auto guard = co_await registry.mutex.lock();
  // Checked under the lock: the shutdown sets the closing flag before shutdown_all takes this same
  // mutex, so a start either sees the flag or has its terminal in the map to be shut down.
  if (runtime->closing()) co_return std::unexpected(std::string(kClosing));
  if (registry.terminals.size() >= kMaxTerminals) co_return std::unexpected(std::string(kTooMany));
  std::string id = base::new_uuid_v4();
  // The directory first: the shell's start-up file for its hook lies there.
  auto directory = core::storage_paths::ensure_cache_directory(runtime->config().temp_dir / "terminals", id, true);
  if (!directory) co_return std::unexpected(directory.error());
  // May add arguments to `command`, so it has to run before the command is moved into the task.
  TerminalActivity activity = terminal_activity::powershell_prompt_hook(command, id, directory->path());
  auto environment = activity.environment;
  codex::EngineLaunch launch(runtime->config().engine_program, directory->path());
  launch.request_timeout = std::chrono::seconds(30);
  // The shell is the user's: what it makes has the user's own modes.
  launch.user_work = true;
  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return std::unexpected(engine.error());
  auto initialized = co_await (*engine)->initialize();
  // Nothing is registered yet, so neither close nor shutdown_all could reach this engine; it is
  // shut down here.
  if (!initialized) {
    (void)co_await (*engine)->shutdown();
    co_return std::unexpected(initialized.error().display());
  }
  auto terminal = std::make_shared<Terminal>();
  terminal->id = id;
  terminal->cwd = cwd.string();
  terminal->directory = std::move(*directory);
  terminal->engine = std::move(*engine);
  terminal->activity = std::move(activity);
  // Subscribed before the task that starts the shell is spawned, so the first output already has a
  // reader.
  auto events = terminal->engine->events();
  registry.terminals.emplace(id, terminal);
  // The task shares ownership of the terminal, so close can drop the map's entry while the task is
  // still winding down.
  base::spawn_task(co_await asio::this_coro::executor,
                   terminals_run(terminal, std::move(events), std::move(command), std::move(environment),
                                 std::move(cwd), cols, rows));
  co_return id;
}

// The registry is locked for the lookup alone. The caller gets shared ownership, with none of the
// terminal's own mutexes held.
asio::awaitable<TextResult<std::shared_ptr<Terminal>>> lock(TerminalRegistry& registry, std::string_view id) {
  auto guard = co_await registry.mutex.lock();
  auto found = registry.terminals.find(std::string(id));
  if (found == registry.terminals.end()) co_return std::unexpected(std::string(kClosed));
  co_return found->second;
}

asio::awaitable<TextResult<TerminalOutput>> read(TerminalRegistry& registry, std::string_view id, std::uint64_t after) {
  auto terminal = co_await lock(registry, id);
  if (!terminal) co_return std::unexpected(terminal.error());
  auto& t = **terminal;
  TerminalOutput output;
  std::lock_guard state_lock(t.state_mutex);
  output.id = t.id;
  output.cwd = t.cwd;
  output.status = t.state.status;
  output.error = t.state.error;
  for (const auto& chunk : t.state.chunks) {
    if (chunk.sequence > after) output.chunks.push_back(chunk);
  }
  // `after` is the last sequence the reader has. At the largest value, adding one would wrap to 0
  // and wrongly report a gap.
  const std::uint64_t next = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
  // With `after` 4 the reader expects 5: a buffer that begins at 5 has no gap, one that begins at
  // 8 has lost 5 to 7.
  output.truncated = !t.state.chunks.empty() && next < t.state.chunks.front().sequence;
  co_return output;
}

asio::awaitable<TextResult<>> write(TerminalRegistry& registry, std::string_view id, std::string text) {
  if (text.size() > kMaxInput) co_return std::unexpected(std::string(kInputTooLong));
  auto terminal = co_await lock(registry, id);
  if (!terminal) co_return std::unexpected(terminal.error());
  {
    std::lock_guard activity_lock((*terminal)->activity_mutex);
    text = terminals_guard_paste(std::move(text), (*terminal)->paste_open);
    // Noted before the text is sent. Otherwise a quick command's prompt marker could arrive first,
    // and this late note would mark the terminal busy again.
    terminal_activity::note_input((*terminal)->activity, text);
  }
  auto written = co_await codex::terminal::write(*(*terminal)->engine, (*terminal)->id, std::move(text));
  if (!written) co_return std::unexpected(written.error().display());
  co_return TextResult<>{};
}

asio::awaitable<TextResult<>> resize(TerminalRegistry& registry, std::string_view id, std::uint16_t cols,
                                     std::uint16_t rows) {
  if (auto size = validate_size(cols, rows); !size) co_return std::unexpected(size.error());
  auto terminal = co_await lock(registry, id);
  if (!terminal) co_return std::unexpected(terminal.error());
  auto resized = co_await codex::terminal::resize(*(*terminal)->engine, (*terminal)->id, cols, rows);
  if (!resized) co_return std::unexpected(resized.error().display());
  co_return TextResult<>{};
}

asio::awaitable<TextResult<>> close(TerminalRegistry& registry, std::string_view id) {
  std::shared_ptr<Terminal> removed;
  {
    auto guard = co_await registry.mutex.lock();
    auto found = registry.terminals.find(std::string(id));
    if (found != registry.terminals.end()) {
      removed = std::move(found->second);
      registry.terminals.erase(found);
    }
  }
  // An unknown id counts as success, so closing twice is harmless.
  if (!removed) co_return TextResult<>{};
  // Outside the registry's lock, so other terminals stay usable meanwhile. If the shutdown fails,
  // the terminal is gone from the map all the same.
  auto stopped = co_await removed->engine->shutdown();
  if (!stopped) co_return std::unexpected(stopped.error().display());
  co_return TextResult<>{};
}

asio::awaitable<void> shutdown_all(TerminalRegistry& registry) {
  std::map<std::string, std::shared_ptr<Terminal>> taken;
  {
    auto guard = co_await registry.mutex.lock();
    taken.swap(registry.terminals);
  }
  // Failures are dropped so that each engine taken gets its shutdown, one after another.
  for (auto& [id, terminal] : taken) (void)co_await terminal->engine->shutdown();
}

asio::awaitable<bool> any_active(TerminalRegistry& registry) {
  auto guard = co_await registry.mutex.lock();
  for (const auto& [id, terminal] : registry.terminals) {
    // Taken inside the registry's lock; code that needs both must keep this order, or the two
    // could deadlock.
    std::lock_guard lock(terminal->state_mutex);
    if (terminals_active_status(terminal->state.status)) co_return true;
  }
  co_return false;
}

asio::awaitable<TextResult<bool>> any_busy(TerminalRegistry& registry) {
  // The terminals are judged outside the registry's lock: a shell that looks
  // quiet is looked at again over a short span, and keys typed meanwhile
  // must not wait for that.
  std::vector<std::shared_ptr<Terminal>> open;
  {
    auto guard = co_await registry.mutex.lock();
    for (const auto& [id, terminal] : registry.terminals) open.push_back(terminal);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto& terminal : open) {
    for (;;) {
      {
        std::lock_guard lock(terminal->state_mutex);
        if (!terminals_active_status(terminal->state.status)) break;
      }
      TextResult<std::optional<bool>> busy;
      {
        std::lock_guard lock(terminal->activity_mutex);
        busy = terminal_activity::is_busy(terminal->activity, *terminal->engine);
      }
      // Three answers are possible: false moves on to the next terminal, true ends the search, and
      // no value means undecided, so the same terminal is looked at again.
      if (busy && *busy && !**busy) break;
      // A terminal closed meanwhile counts no more (its engine is gone).
      bool registered = false;
      {
        auto guard = co_await registry.mutex.lock();
        auto found = registry.terminals.find(terminal->id);
        // Compares the terminal itself as well as its id, so a different one under the same id
        // doesn't count.
        registered = found != registry.terminals.end() && found->second == terminal;
      }
      // Comes before the error is reported, because closing a terminal shuts its engine down and
      // can itself make the look fail.
      if (!registered) break;
      if (!busy) co_return std::unexpected(busy.error());
      if (*busy) co_return true;
      // Waits with no mutex held, so input and output between two looks still reach the activity
      // and can change the next answer.
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return false;
}

// Includes terminals whose shell has ended, since only close and shutdown_all take entries out;
// the limit in start counts them too.
asio::awaitable<std::size_t> count(TerminalRegistry& registry) {
  auto guard = co_await registry.mutex.lock();
  co_return registry.terminals.size();
}

}  // namespace terminals
}  // namespace kestrova::runtime
