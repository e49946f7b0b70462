#pragma once

// The two reader tasks of one engine process: they drain its standard output
// (protocol lines) and its standard error (diagnostic lines) for the whole
// life of the process. Lines end at a line feed, a carriage return before it
// is removed too, and a line may be of any length.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrova/agent/event_stream.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex::transport_readers {

struct StdoutReader {
  std::optional<std::string> redaction;
  platform::UniqueFd pipe;
  std::shared_ptr<PendingTable> table;
  std::shared_ptr<EventStream> events;
};

struct StderrReader {
  std::optional<std::string> redaction;
  platform::UniqueFd pipe;
  std::shared_ptr<EventStream> events;
};

// Hands every line to handle_line. A read failure (or a line that is not
// UTF-8) publishes "failed to read app-server stdout"; at the end, after
// either, the transport is closed.
boost::asio::awaitable<void> read_stdout(StdoutReader reader);

// Publishes every line, redacted, as a stderr_line event; a line that is not
// UTF-8 has its faulty bytes replaced by U+FFFD. Ends silently at the end of
// the stream or on a read failure.
boost::asio::awaitable<void> read_stderr(StderrReader reader);

}  // namespace kestrova::codex::transport_readers
