/*
 * Runs an HTTP/1.1 server on a loopback port, in a thread of its own, that plays queued scripts to
 * its clients and logs what they sent. The coroutine for a connection reads one request in full,
 * logs it, takes a script and plays its steps until they run out, the script resets the connection
 * or the peer leaves. With a certificate the same exchange runs over TLS. The test's thread meets
 * the server's in the request log and in the scripts and gates, so a script has to be pushed
 * before the request it answers has arrived whole.
 */
#include "kestrova/test_support/scripted_upstream.hpp"

#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fixture_server.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each payload becomes a send step of its own, and the blank line after it ends the event: `{}`
// goes out as `data: {}` and two line feeds. A payload must therefore hold no line break.
UpstreamScript UpstreamScript::events(const std::vector<std::string>& payloads) {
  UpstreamScript script;
  for (const auto& payload : payloads) script.body.push_back(UpstreamStep::send("data: " + payload + "\n\n"));
  return script;
}

// The text travels twice: whole in a single delta, then again in the finished item, so a client
// may gather deltas or read the item and gets the same words.
UpstreamScript UpstreamScript::responses_text(const std::string& text) {
  using nlohmann::json;
  const json item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "in_progress"},
                     {"content", json::array()}};
  // Copied from the opening item, so that both events carry the same id and role and differ in
  // status and content alone.
  json done = item;
  done["status"] = "completed";
  done["content"] = json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}});
  return events({
      json{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}.dump(),
      json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}.dump(),
      json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0},
           {"delta", text}}.dump(),
      json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}.dump(),
      json{{"type", "response.completed"},
           {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 9}, {"output_tokens", 3}, {"total_tokens", 12}}}}}}
          .dump(),
  });
}

TestCertificate::TestCertificate(const std::string& subject_alt_name) {
  // mkdtemp writes the folder's real name over the X's, so the string must be writable and is the
  // path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-cert-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  certificate_ = folder_ / "cert.pem";
  key_ = folder_ / "key.pem";
  // CA:TRUE lets a client name this same self-signed file as its trust root. -nodes leaves the key
  // without a passphrase, so the server can load it unprompted.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kestrova-test -addext "
                              "subjectAltName=" + subject_alt_name + " -addext basicConstraints=critical,CA:TRUE -keyout '" +
                              key_.string() + "' -out '" + certificate_.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

TestCertificate::~TestCertificate() {
  // With an error code, a folder that can't be removed doesn't throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

struct ScriptedUpstream::Impl {
  asio::io_context io;
  // Declared after `io`, which it is built from. Port 0 has the system pick a free port, and the
  // socket listens from construction on, so a client may connect before the thread runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Null means plain HTTP. Set before the thread starts and not changed after, hence read without
  // the mutex.
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;

  fixture_server::RequestLog<UpstreamRequestRecord> requests;
  mutable std::mutex mutex;  // the scripts, the gates
  std::vector<UpstreamScript> scripts;
  std::size_t next_script = 0;
  std::set<int> open_gates;

  // The last script repeats: with two scripts, three requests get indexes 0, 1 and 1. The count
  // runs on past the end, so after those three it stands at 3, and a third script pushed then
  // answers the next request. While there are no scripts the answer is 404 and the count stays
  // put.
  UpstreamScript take_script() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return UpstreamScript{404, {}, false, false, {}};
    const std::size_t index = std::min(next_script, scripts.size() - 1);
    ++next_script;
    // Returned as a copy, since a push during playback may move the vector's elements.
    return scripts[index];
  }

  void note_closed() { requests.note_closed(); }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    if (tls) {
      co_await serve_tls(std::move(socket));
    } else {
      co_await serve(std::move(socket));
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that refuses the certificate ends here and leaves no request in the log.
    if (error) co_return;
    // Bytes go through the TLS stream, while peeking, resetting and shutting down work on the
    // socket beneath it.
    co_await serve_stream(stream, stream.next_layer());
  }

  asio::awaitable<void> serve(tcp::socket socket) { co_await serve_stream(socket, socket); }

  // Waits until the peer closes `raw` or `limit` passes (none: forever); answers whether it
  // closed. Polls, so that nothing is read from a TLS stream behind its back.
  static asio::awaitable<bool> peer_closes(tcp::socket& raw, std::optional<std::chrono::milliseconds> limit) {
    asio::steady_timer timer(raw.get_executor());
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    for (;;) {
      char byte = 0;
      const auto peeked = ::recv(raw.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // Zero is an orderly close, and an error other than "nothing there yet" counts as closed
      // too. A waiting byte counts as open and stays in the queue.
      if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return false;
      // The last sleep is cut to what remains: a limit of 25 ms sleeps about 10, 10 and 5.
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream, tcp::socket& raw) {
    asio::streambuf buffer;
    auto [error, header_end] =
        co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_end);
    // The read may have gone past the blank line; what is left in the buffer is the start of the
    // body.
    buffer.consume(header_end);
    UpstreamRequestRecord record;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    record.method = request_line.substr(0, request_line.find(' '));
    const auto target_start = request_line.find(' ') + 1;
    // The target lies between the first and the last space: `POST /v1/responses HTTP/1.1` gives
    // `/v1/responses`.
    record.target = request_line.substr(target_start, request_line.rfind(' ') - target_start);
    std::size_t length = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string line = head.substr(at, end - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are logged in lower case, which the content-length test below relies on
        // too.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length") length = std::stoull(value);
        record.headers.emplace(std::move(name), std::move(value));
      }
      at = end + 2;
    }
    // Reads only what is still to come: of 100 bytes with 30 already buffered, 70. Without a
    // content-length the body is logged as empty.
    if (buffer.size() < length) {
      auto [body_error, n] = co_await asio::async_read(stream, buffer, asio::transfer_exactly(length - buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
      if (body_error) co_return;
    }
    record.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    // Logged before any answer, so a test can wait for a request whose script stays silent or
    // resets.
    requests.add(std::move(record));
    UpstreamScript script = take_script();
    if (script.reset) {
      reset_connection(raw);
      co_return;
    }
    if (script.silent) {
      if (co_await peer_closes(raw, std::nullopt)) note_closed();
      co_return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(script.status) + " Scripted\r\n";
    for (const auto& [name, value] : script.headers) response += name + ": " + value + "\r\n";
    // Unless a script's headers give a length, the close is what marks the end of the body.
    response += "connection: close\r\n\r\n";
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    for (const auto& step : script.body) {
      switch (step.kind) {
        case UpstreamStep::Kind::send: {
          auto [e, n] = co_await asio::async_write(stream, asio::buffer(step.bytes), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          break;
        }
        case UpstreamStep::Kind::pause:
          // A pause also watches the peer: if it leaves, the rest of the script is dropped and the
          // departure counted.
          if (co_await peer_closes(raw, step.pause)) {
            note_closed();
            co_return;
          }
          break;
        case UpstreamStep::Kind::gate:
          for (;;) {
            {
              // The lock ends with this block, so it isn't held while the coroutine is suspended
              // and open_gate can get in.
              std::lock_guard lock(mutex);
              if (open_gates.contains(step.gate)) break;
            }
            if (co_await peer_closes(raw, std::chrono::milliseconds(10))) {
              note_closed();
              co_return;
            }
          }
          break;
        case UpstreamStep::Kind::reset:
          reset_connection(raw);
          co_return;
        case UpstreamStep::Kind::hold:
          if (co_await peer_closes(raw, std::nullopt)) note_closed();
          co_return;
      }
    }
    boost::system::error_code ignored;
    // Ends the body for a peer that reads until the close. The peer's own close after this isn't
    // counted, as the script had run out.
    raw.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the peer read to the end before the socket goes.
    co_await peer_closes(raw, std::chrono::milliseconds(2000));
  }

  static void reset_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    // A linger time of zero makes the close send a reset and drop unsent data, so it must be set
    // before closing.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
};

ScriptedUpstream::ScriptedUpstream(const TestCertificate* certificate) : impl_(std::make_unique<Impl>()) {
  if (certificate != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certificate->certificate().string());
    impl_->tls->use_private_key_file(certificate->key().string(), asio::ssl::context::pem);
  }
  // Spawned before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl = impl_.get()](tcp::socket socket) {
                                              return impl->serve_connection(std::move(socket));
                                            }),
                 asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  // Stops without waiting for open scripts, even held ones. The join must come before `impl_`
  // goes, because the thread uses it throughout.
  impl_->io.stop();
  impl_->thread.join();
}

void ScriptedUpstream::push(UpstreamScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void ScriptedUpstream::open_gate(int gate) {
  std::lock_guard lock(impl_->mutex);
  // A waiting connection polls, so it sees this within about 10 ms. Gates stay open: later scripts
  // pass the same number at once.
  impl_->open_gates.insert(gate);
}

std::uint16_t ScriptedUpstream::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedUpstream::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/v1";
}

std::vector<UpstreamRequestRecord> ScriptedUpstream::requests() const { return impl_->requests.records(); }

bool ScriptedUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->requests.wait_for(count, limit);
}

std::size_t ScriptedUpstream::closed_by_peer() const { return impl_->requests.closed_by_peer(); }

bool ScriptedUpstream::wait_for_closed_by_peer(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->requests.wait_for_closed(count, limit);
}

}  // namespace kestrova::test_support
