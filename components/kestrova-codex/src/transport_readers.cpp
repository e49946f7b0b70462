/*
 * Drains the engine's stdout and stderr pipes line by line, one coroutine per pipe, each with its
 * own LineReader. Lines from stdout go to handle_line, and the end of that stream, for whatever
 * reason, closes the transport. Lines from stderr are only published as events after redaction,
 * and their end has no further effect.
 */
#include "kestrova/codex/transport_readers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "kestrova/base/text.hpp"

namespace kestrova::codex::transport_readers {

namespace asio = boost::asio;

namespace {

struct EndOfStream {};
struct ReadFailure {};
using LineRead = std::variant<std::string, EndOfStream, ReadFailure>;

// Reads lines from a pipe through a buffer of 8192 bytes.
class LineReader {
 public:
  // release() hands the descriptor over to the stream, which closes it from then on.
  LineReader(const asio::any_io_executor& executor, platform::UniqueFd fd) : stream_(executor, fd.release()) {}

  asio::awaitable<LineRead> next() {
    for (;;) {
      // The search resumes where the last one stopped. After "ab" and then "c\nd" arrive, it
      // starts at offset 2, returns "abc" and keeps "d" for the next call.
      if (auto newline = pending_.find('\n', scanned_); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      scanned_ = pending_.size();
      // Text left without a line feed is returned once as a last line; the call after that finds
      // nothing pending and reports the end without reading again.
      if (ended_) {
        if (pending_.empty()) co_return EndOfStream{};
        std::string last = std::move(pending_);  // unchanged, a final carriage return included
        pending_.clear();
        scanned_ = 0;
        co_return last;
      }
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        co_return ReadFailure{};
      } else {
        pending_.append(buffer_, n);
      }
    }
  }

 private:
  asio::posix::stream_descriptor stream_;
  char buffer_[8192];
  std::string pending_;
  std::size_t scanned_ = 0;  // no line feed before this offset of pending_
  bool ended_ = false;
};

// Where decoding fails, one byte is replaced by U+FFFD and decoding goes on at the next byte. The
// result can outgrow the reserved size, as the replacement takes three bytes.
std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (auto scalar = base::decode_scalar(text)) {
      out.append(text.substr(0, scalar->length));
      text.remove_prefix(scalar->length);
    } else {
      base::append_utf8(out, U'\uFFFD');
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<void> read_stdout(StdoutReader reader) {
  LineReader lines(co_await asio::this_coro::executor, std::move(reader.pipe));
  for (;;) {
    LineRead read = co_await lines.next();
    if (auto* line = std::get_if<std::string>(&read)) {
      if (base::is_valid_utf8(*line)) {
        handle_line(*line, *reader.table, *reader.events, reader.redaction);
        continue;
      }
      // Invalid UTF-8 on stdout is not repaired but handled like a failed read: it ends the loop
      // with the warning below.
      read = ReadFailure{};
    }
    if (std::holds_alternative<ReadFailure>(read)) {
      reader.events->publish(agent::ProtocolWarning{"failed to read app-server stdout"});
    }
    break;
  }
  // Reached after a plain end of stream as well as after a failure, and after the warning has been
  // published.
  close_transport(reader.table, *reader.events);
}

asio::awaitable<void> read_stderr(StderrReader reader) {
  LineReader lines(co_await asio::this_coro::executor, std::move(reader.pipe));
  for (;;) {
    LineRead read = co_await lines.next();
    auto* line = std::get_if<std::string>(&read);
    if (line == nullptr) co_return;
    // Repair comes before redaction, so redact_text is given valid UTF-8.
    std::string text = base::is_valid_utf8(*line) ? std::move(*line) : repair_utf8(*line);
    reader.events->publish(agent::StderrLine{redact_text(text, reader.redaction)});
  }
}

}  // namespace kestrova::codex::transport_readers
