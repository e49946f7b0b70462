/*
 * Connects three page commands to the runtime's path search. The start command reads its
 * arguments, works out the root folders on a worker and opens a session whose status messages go
 * to the page's channel. The update and stop commands keep no state here: each passes on the
 * session id it was given together with the profile's shared runtime. Wrong arguments end a
 * command before it does any other work, and a start left with no usable root answers null without
 * opening a session.
 */
#include "files/path_search_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "commands/frame_answers.hpp"
#include "files/path_commands.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/path_search.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::path_search_commands {

namespace fs = std::filesystem;
namespace ps = runtime::path_search;

namespace {

// True when `inner` begins, component by component, with `outer` and differs from it.
bool path_search_inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, not text, so "/a/bc" is not inside "/a/b". Equal paths run out
  // together and give false, which lets check_roots test a path against a list that contains it.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// The page's channel as a status sink: `gone` turns true when the page that
// made it has gone away.
ps::StatusSink path_search_sink(std::shared_ptr<window::Channel> channel) {
  // Both callbacks share ownership of the flag, so it outlives this function; being atomic, it may
  // be set on one thread and read on another.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // Captures only the flag. Capturing the channel in its own callback would make it keep itself
  // alive.
  channel->on_closed([gone] { gone->store(true); });
  return ps::StatusSink{[channel](const nlohmann::json& status) { return channel->send(status); },
                        [gone] { return gone->load(); }};
}

base::Awaitable<shell::CommandAnswer> path_search_start_command(shell::CommandCall& call) {
  // 1. The lease stays with this task until it answers, through the
  // engine's launch and handshake.
  auto draft = call.text("draft");
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto recent = call.texts("recent");
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  auto root = call.optional_text("root");
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto argument = call.value("channel");
  if (!argument) co_return std::unexpected(std::move(argument.error()));
  auto channel = call.app().channel(call.window(), *argument);
  if (!channel) {
    co_return std::unexpected(shell::command_error_from_string(
        shell::invalid_args_text("channel", call.name(), "invalid type: expected a channel")));
  }
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!desktop) co_return commands::frame::failure(shell::interruption_text(call.name()));
  // Shared ownership, because the worker's task and then the session need the runtime.
  std::shared_ptr<runtime::ProfileRuntime> runtime = call.lease().shared_runtime();
  // 2-3. The draft's roots and their check read the store and the file
  // system: on a worker.
  using Roots = std::expected<std::vector<fs::path>, std::string>;
  // The task owns its inputs, so it refers to nothing in this coroutine's frame. The arguments are
  // moved out here and must not be read afterwards.
  auto work = [runtime, draft = std::move(*draft), recent = std::move(*recent), root = std::move(*root)]() -> Roots {
    std::vector<fs::path> given;
    // An explicit root replaces the draft's candidates entirely, and `recent` is then unused.
    if (root) {
      given.emplace_back(*root);
    } else {
      auto candidates = path_commands::candidate_roots(*runtime, draft, recent);
      if (!candidates) return std::unexpected(std::move(candidates.error()));
      given = std::move(*candidates);
    }
    return check_roots(given);
  };
  // Tells three outcomes apart: empty when the worker threw, an error from finding the candidates,
  // or the list of roots, which may itself be empty.
  std::optional<Roots> roots;
  try {
    roots = co_await desktop->workers().run_blocking(std::move(work));
  } catch (...) {
  }
  if (!roots) co_return commands::frame::failure(shell::interruption_text(call.name()));
  if (!*roots) co_return commands::frame::failure(std::move(roots->error()));
  // 4.
  if ((*roots)->empty()) co_return nlohmann::json(nullptr);
  // 5.
  auto started = co_await ps::start_session(std::move(runtime), std::move(**roots), path_search_sink(std::move(channel)));
  co_return commands::frame::answer(std::move(started));
}

// The limit counts Unicode scalars, not bytes: three Chinese characters count as 3 although they
// take nine bytes in UTF-8.
base::Awaitable<shell::CommandAnswer> path_search_update_command(shell::CommandCall& call) {
  auto session = call.text("session");
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto query = call.text("query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  // Before any look-up: an unknown session gets the same answer.
  if (base::count_scalars(*query) > ps::kMaxQueryChars) co_return commands::frame::failure(std::string(ps::kQueryTooLong));
  co_return commands::frame::answer(
      co_await ps::update_session(call.lease().shared_runtime(), std::move(*session), std::move(*query)));
}

// Stopping goes through search_cleanup, not through path_search as the other two commands do.
base::Awaitable<shell::CommandAnswer> path_search_stop_command(shell::CommandCall& call) {
  auto session = call.text("session");
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return commands::frame::answer(
      co_await runtime::search_cleanup::cleanup(call.lease().shared_runtime(), std::move(*session)));
}

}  // namespace

std::vector<fs::path> check_roots(const std::vector<fs::path>& paths) {
  // 1.
  std::vector<fs::path> roots;
  for (const auto& path : paths) {
    auto canonical = platform::canonical_path(path);
    // A path that fails is skipped without an error, so one stale recent entry does not stop the
    // search. If every path fails, the result is empty.
    if (!canonical) continue;
    auto info = platform::path_info(*canonical, true);
    if (!info || info->type != fs::file_type::directory) continue;
    roots.push_back(std::move(*canonical));
  }
  // 2-3.
  std::sort(roots.begin(), roots.end());
  // std::unique removes only adjacent repeats, so it depends on the sort above.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // 4-5. Only the outermost folders, in that order.
  std::vector<fs::path> outermost;
  // Repeats must be gone by now, since equal paths do not count as inside each other and would
  // both stay. From /a, /a/b, /a/b/c and /d, only /a and /d remain, so no folder is listed again
  // beneath another.
  for (const auto& path : roots) {
    const bool inside = std::any_of(roots.begin(), roots.end(),
                                    [&](const fs::path& other) { return path_search_inside(path, other); });
    if (!inside) outermost.push_back(path);
  }
  return outermost;
}

void register_path_search_commands(shell::CommandRegistry& registry) {
  registry.add_async("path_search_start", path_search_start_command);
  registry.add_async("path_search_update", path_search_update_command);
  registry.add_async("path_search_stop", path_search_stop_command);
}

}  // namespace kestrova::desktop::path_search_commands
