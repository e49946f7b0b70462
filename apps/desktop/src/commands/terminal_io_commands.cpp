// The commands of an open terminal: reading its output by sequence, typing,
// resizing and closing. Thin over the terminals service of the leased
// runtime; each checks its own arguments before it looks the terminal up.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/terminals.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

asio::awaitable<CommandAnswer> terminal_io_read(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto after = call.record<std::uint64_t>("after");
  if (!after) co_return std::unexpected(after.error());
  auto runtime = call.lease().shared_runtime();
  auto output = co_await runtime::terminals::read(runtime->terminals(), *id, *after);
  if (!output) co_return frame::failure(std::move(output.error()));
  co_return base::json::to_written_value(*output);
}

asio::awaitable<CommandAnswer> terminal_io_write(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto text = call.text("text");
  if (!text) co_return std::unexpected(text.error());
  auto runtime = call.lease().shared_runtime();
  // The service refuses an oversized input before the lookup.
  co_return frame::answer(co_await runtime::terminals::write(runtime->terminals(), *id, std::move(*text)));
}

asio::awaitable<CommandAnswer> terminal_io_resize(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto cols = call.record<std::uint16_t>("cols");
  if (!cols) co_return std::unexpected(cols.error());
  auto rows = call.record<std::uint16_t>("rows");
  if (!rows) co_return std::unexpected(rows.error());
  auto runtime = call.lease().shared_runtime();
  // The service checks the size before the lookup.
  co_return frame::answer(co_await runtime::terminals::resize(runtime->terminals(), *id, *cols, *rows));
}

asio::awaitable<CommandAnswer> terminal_io_close(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto runtime = call.lease().shared_runtime();
  co_return frame::answer(co_await runtime::terminals::close(runtime->terminals(), *id));
}

}  // namespace

void register_terminal_io_commands(shell::CommandRegistry& registry) {
  registry.add_async("terminal_read", terminal_io_read);
  registry.add_async("terminal_write", terminal_io_write);
  registry.add_async("terminal_resize", terminal_io_resize);
  registry.add_async("terminal_close", terminal_io_close);
}

}  // namespace kestrova::desktop::commands
