// The studio's page server over Boost.Beast: the listener, the route and its
// refusals, the connections and the graceful shutdown.

#include "studio/studio_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/async/listener.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/oneshot.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::desktop::studio::studio_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kServerHeaderLimit = 16'384;
constexpr std::size_t kServerBodyLimit = 65'536;

struct ServerConnection {
  std::shared_ptr<tcp::socket> socket;
  bool busy = false;  // between the first byte of a request and the end of its answer
};

struct ServerCore {
  StudioServerState state;
  ServerOptions options;
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, ServerConnection> connections;
  // Told when the last connection has ended after the stop.
  base::Notify drained;
};

// What goes back for one request, before the HTTP layer's framing.
struct ServerReply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

ServerReply server_refusal(http::status status) {
  ServerReply reply;
  reply.status = static_cast<int>(status);
  if (status == http::status::bad_request || status == http::status::method_not_allowed) {
    reply.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    reply.body = std::string(http::obsolete_reason(status));
  }
  if (status == http::status::method_not_allowed) reply.headers.emplace_back("allow", "GET, HEAD");
  return reply;
}

int server_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded text, or none when an escape is broken or the bytes
// are not UTF-8. In a query "+" stands for a blank.
std::optional<std::string> server_decode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '%') {
      if (at + 2 >= text.size()) return std::nullopt;
      const int high = server_hex(text[at + 1]), low = server_hex(text[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      at += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The one route and its refusals, then the page handler.
ServerReply server_route(const ServerCore& core, const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // Three segments, none empty.
  if (path.empty() || path.front() != '/') return server_refusal(http::status::not_found);
  std::vector<std::string_view> segments;
  for (std::string_view rest = path.substr(1);;) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() != 3 || std::any_of(segments.begin(), segments.end(), [](auto s) { return s.empty(); })) {
    return server_refusal(http::status::not_found);
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return server_refusal(http::status::method_not_allowed);
  }
  std::vector<std::string> decoded;
  for (std::string_view segment : segments) {
    auto text = server_decode(segment, false);
    if (!text) return server_refusal(http::status::bad_request);
    decoded.push_back(std::move(*text));
  }
  std::optional<std::string> parent;
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto key = server_decode(pair.substr(0, equals), true);
    auto value = server_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (!key || !value) return server_refusal(http::status::bad_request);
    if (*key != "parent") continue;
    if (parent) return server_refusal(http::status::bad_request);
    parent = std::move(*value);
  }
  if (!parent) return server_refusal(http::status::bad_request);
  RequestHeaders headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  PageResponse page = serve_page(core.state, decoded[0], decoded[1], decoded[2], *parent, headers);
  return ServerReply{page.status, std::move(page.headers), std::move(page.body)};
}

template <class Body>
asio::awaitable<bool> server_send(tcp::socket& socket, http::response<Body>& response) {
  auto [error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// A HEAD answer has GET's status and fields, its content-length too, and no body.
asio::awaitable<bool> server_write(tcp::socket& socket, unsigned version, bool head, bool keep, ServerReply reply) {
  const auto status = static_cast<http::status>(reply.status);
  if (head) {
    http::response<http::empty_body> response(status, version);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.content_length(reply.body.size());
    response.keep_alive(keep);
    co_return co_await server_send(socket, response);
  }
  http::response<http::string_body> response(status, version);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  response.keep_alive(keep);
  co_return co_await server_send(socket, response);
}

// Shuts `socket` down both ways and closes it. On its strand.
void server_close_now(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes `socket` on its own strand, where its connection runs.
void server_close(const std::shared_ptr<tcp::socket>& socket) {
  asio::post(socket->get_executor(), [socket] { server_close_now(*socket); });
}

// Whether bytes the connection has not read yet wait on `socket`. On its strand.
bool server_bytes_waiting(tcp::socket& socket) {
  boost::system::error_code error;
  return socket.available(error) > 0 && !error;
}

// At the stop: closes the connection `id` unless a request of it has begun,
// on its strand, after what the connection has already done there. A
// request whose first bytes came before the stop is answered even when its
// connection has not yet woken to them.
void server_close_if_idle(const std::shared_ptr<ServerCore>& core, std::uint64_t id,
                          const std::shared_ptr<tcp::socket>& socket) {
  asio::post(socket->get_executor(), [core, id, socket] {
    {
      std::lock_guard lock(core->mutex);
      auto it = core->connections.find(id);
      if (it == core->connections.end() || it->second.busy) return;
    }
    if (!server_bytes_waiting(*socket)) server_close_now(*socket);
  });
}

// One connection: requests one after the other until the peer leaves, an
// answer ends it, or the server stops.
asio::awaitable<void> server_connection(std::shared_ptr<ServerCore> core, std::uint64_t id,
                                        std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  for (;;) {
    // Idle until the next request's first bytes.
    if (buffer.size() == 0) {
      auto [waited] = co_await socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waited) break;
    }
    {
      // After the stop only a request whose bytes are already here is read:
      // the stop's idle check left its connection open for it.
      const bool pending = buffer.size() != 0 || server_bytes_waiting(*socket);
      std::lock_guard lock(core->mutex);
      if (core->stopping && !pending) break;
      core->connections[id].busy = true;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kServerHeaderLimit);
    parser.body_limit(kServerBodyLimit);
    auto [read_error, read] = co_await http::async_read(*socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      // A request the parser refuses is answered; a connection that ends or
      // fails is not.
      if (read_error.category() == http::make_error_code(http::error::bad_value).category() &&
          read_error != http::error::end_of_stream && read_error != http::error::partial_message) {
        (void)co_await server_write(*socket, 11, false, false, server_refusal(http::status::bad_request));
      }
      break;
    }
    const auto& request = parser.get();
    bool keep = request.keep_alive();
    {
      std::lock_guard lock(core->mutex);
      keep = keep && !core->stopping;
    }
    const bool head = request.method() == http::verb::head;
    const bool written = co_await server_write(*socket, request.version(), head, keep, server_route(*core, request));
    if (!written || !keep) break;
    {
      std::lock_guard lock(core->mutex);
      if (core->stopping) break;
      core->connections[id].busy = false;
    }
  }
  server_close_now(*socket);
  bool last = false;
  {
    std::lock_guard lock(core->mutex);
    core->connections.erase(id);
    last = core->stopping && core->connections.empty();
  }
  if (last) core->drained.notify_one();
}

bool server_resource_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> server_accept(std::shared_ptr<ServerCore> core, std::shared_ptr<tcp::acceptor> acceptor) {
  const auto executor = acceptor->get_executor();
  for (;;) {
    // Each connection on a strand of its own, its descriptor never inherited
    // by a child (the web view's processes among them).
    auto [error, accepted] = co_await base::listener::accept(*acceptor, asio::make_strand(executor));
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors for a moment: try again shortly; anything else ends the serving.
      if (!server_resource_error(error)) co_return;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (paused) co_return;
      continue;
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(core->mutex);
      if (core->stopping) {
        server_close(socket);
        continue;
      }
      id = core->next++;
      core->connections.emplace(id, ServerConnection{socket, false});
    }
    asio::co_spawn(socket->get_executor(), server_connection(core, id, socket), asio::detached);
  }
}

asio::awaitable<void> server_stop_signal(base::OneshotReceiver<bool> receiver) {
  // Fired or dropped: either starts the shutdown.
  (void)co_await receiver.recv();
}

asio::awaitable<void> server_serve(std::shared_ptr<ServerCore> core, std::shared_ptr<tcp::acceptor> acceptor,
                                   base::OneshotReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  co_await (server_accept(core, acceptor) || server_stop_signal(std::move(stop)));
  // No new connection from here on.
  boost::system::error_code ignored;
  acceptor->close(ignored);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<tcp::socket>>> idle;
  bool empty = false;
  {
    std::lock_guard lock(core->mutex);
    core->stopping = true;
    for (const auto& [id, connection] : core->connections) {
      if (!connection.busy) idle.emplace_back(id, connection.socket);
    }
    empty = core->connections.empty();
  }
  for (const auto& [id, socket] : idle) server_close_if_idle(core, id, socket);
  if (empty) co_return;
  asio::steady_timer grace(executor, core->options.grace);
  auto first = co_await (core->drained.notified() || grace.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return;
  // What is still busy after the grace is cut off.
  std::vector<std::shared_ptr<tcp::socket>> rest;
  {
    std::lock_guard lock(core->mutex);
    for (const auto& [id, connection] : core->connections) rest.push_back(connection.socket);
    empty = core->connections.empty();
  }
  for (const auto& socket : rest) server_close(socket);
  if (!empty) co_await core->drained.notified();
}

}  // namespace

struct StudioServerHandle::Impl {
  std::string url;
  std::string token;
  std::string host;
  std::optional<base::OneshotSender<bool>> stop_signal;
  std::optional<base::TaskHandle<void>> serving;
};

StudioServerHandle::StudioServerHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StudioServerHandle::StudioServerHandle(StudioServerHandle&&) noexcept = default;
StudioServerHandle& StudioServerHandle::operator=(StudioServerHandle&&) noexcept = default;
StudioServerHandle::~StudioServerHandle() = default;

const std::string& StudioServerHandle::url() const { return impl_->url; }
const std::string& StudioServerHandle::token() const { return impl_->token; }
const std::string& StudioServerHandle::host() const { return impl_->host; }

asio::awaitable<void> StudioServerHandle::stop() {
  if (!impl_) co_return;
  if (impl_->stop_signal) {
    auto signal = std::move(*impl_->stop_signal);
    impl_->stop_signal.reset();
    signal.send(true);
  }
  if (impl_->serving) {
    auto serving = std::move(*impl_->serving);
    impl_->serving.reset();
    (void)co_await serving.join();
  }
}

core::TextResult<StudioServerHandle> start(const asio::any_io_executor& executor, std::shared_ptr<PageTable> pages,
                                           ServerOptions options) {
  // 1-2. The loopback interface only, on a port of the system's choice.
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  error = base::listener::listen(*acceptor, loopback);
  if (error) return std::unexpected(error.message());
  const tcp::endpoint bound = acceptor->local_endpoint(error);
  if (error) return std::unexpected(error.message());
  // 3-5.
  auto core = std::make_shared<ServerCore>();
  core->state.token = base::new_uuid_v4();
  core->state.host = "127.0.0.1:" + std::to_string(bound.port());
  core->state.pages = std::move(pages);
  core->options = options;
  auto impl = std::make_unique<StudioServerHandle::Impl>();
  impl->token = core->state.token;
  impl->host = core->state.host;
  impl->url = "http://" + impl->host + "/" + impl->token;
  // 6.
  auto [sender, receiver] = base::make_oneshot<bool>();
  impl->stop_signal.emplace(std::move(sender));
  impl->serving.emplace(base::spawn_task<void>(executor, server_serve(core, acceptor, std::move(receiver))));
  // 7.
  return StudioServerHandle(std::move(impl));
}

}  // namespace kestrova::desktop::studio::studio_server
