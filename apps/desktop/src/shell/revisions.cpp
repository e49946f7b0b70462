/*
 * Passes the messages of one revision receiver on as research events, in a loop that ends at the
 * first message that is neither a revision nor a lag.
 */
#include "shell/revisions.hpp"

#include <variant>

#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

void spawn_revision_listener(window::AppHandle& app, RevisionReceiver receiver) {
  // The coroutine holds app by reference, so the handle must outlive it.
  app.state<DesktopRuntime>()->spawn(forward_revisions(app, std::move(receiver)));
}

asio::awaitable<void> forward_revisions(window::AppHandle& app, RevisionReceiver receiver) {
  for (;;) {
    auto message = co_await receiver.recv();
    if (const auto* revision = std::get_if<std::uint64_t>(&message)) {
      events::research_changed(app, static_cast<std::int64_t>(*revision));
    } else if (std::holds_alternative<base::Lagged>(message)) {
      events::research_changed(app, -1);
    } else {
      co_return;
    }
  }
}

}  // namespace kestrova::desktop::shell
