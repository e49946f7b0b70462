/*
 * Plays the hosts of a release download on one loopback HTTPS port: the download host, the
 * redirect hosts and the update host, told apart by the host of each request. The release list is
 * instead answered through a route registered on the account service. Tests set assets, faults and
 * answers from their own thread, and one mutex guards what they share with the server; the request
 * log is kept apart. Clients reach the port through connect_to() and verify it with ca_file(). The
 * account service must outlive this object, whose destructor calls it again.
 */
#include "kestrova/test_support/release_service.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fixture_server.hpp"


namespace kestrova::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace release_service_detail {

// The download host comes first and repeats are dropped: download "a", redirects "b" and "a",
// update "b" give "a", "b". An empty update host adds nothing.
std::vector<std::string> all_hosts(const std::string& download, const std::vector<std::string>& redirects,
                                   const std::string& update) {
  std::vector<std::string> hosts{download};
  for (const std::string& host : redirects) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  if (!update.empty() && std::find(hosts.begin(), hosts.end(), update) == hosts.end()) hosts.push_back(update);
  return hosts;
}

// The channel of an update request's target: "preview" for "channel=preview".
std::string update_channel(const std::string& target) {
  // No query gives the empty channel. A query that does not begin with "channel=" is returned
  // whole, so "?x=1" becomes the channel "x=1".
  const auto query = target.find('?');
  if (query == std::string::npos) return "";
  const std::string rest = target.substr(query + 1);
  return rest.starts_with("channel=") ? rest.substr(8) : rest;
}

}  // namespace release_service_detail

struct FixtureReleaseService::Impl {
  std::string download_host;
  std::vector<std::string> redirect_hosts;
  std::string update_host;
  // Members are built in this order: the list reads the three names above, and the certificates
  // read the list. Moving any of them would read a member that is not built yet.
  std::vector<std::string> hosts;
  fixture_server::HostCertificates certificates;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mutex;
  // An empty array until set_list() is called.
  nlohmann::json list = nlohmann::json::array();
  // Replies used once each, ahead of the standing list.
  std::deque<AccountServiceReply> list_replies;
  // The account service's gate of the held list answer: armed by
  // hold_list(), taken by the next request; apart from the gates tests pick.
  int next_gate = 910'000;
  // Armed means hold_list() was called and no request has come yet; held means a request has taken
  // the gate. answer_list() moves the number from one to the other.
  std::optional<int> armed_gate;
  std::optional<int> held_gate;
  mutable std::condition_variable held;
  std::map<std::string, std::string> assets;  // by path
  // By path as well; each fresh download takes one fault from the front, and once the queue is
  // empty the asset is served as stored.
  std::map<std::string, std::deque<ReleaseAssetFault>> faults;
  fixture_server::RequestLog<ReleaseRequestRecord> log;
  // The standing answer of a channel is repeated for as long as it is set; queued answers go
  // first, once each.
  std::map<std::string, UpdateAnswer> update_standing;
  std::map<std::string, std::deque<UpdateAnswer>> update_queued;
  // A running total that is never reset; each stepped answer measures from the value it saw at its
  // start.
  std::size_t pieces_released = 0;

  Impl(std::string download, std::vector<std::string> redirects, std::string update)
      : download_host(std::move(download)),
        redirect_hosts(std::move(redirects)),
        update_host(std::move(update)),
        hosts(release_service_detail::all_hosts(download_host, redirect_hosts, update_host)),
        certificates("release", hosts) {}

  UpdateAnswer next_update(const std::string& channel) {
    std::lock_guard lock(mutex);
    auto& queued = update_queued[channel];
    if (!queued.empty()) {
      // Moved out and popped under the lock, so two requests at once cannot get the same queued
      // answer.
      UpdateAnswer answer = std::move(queued.front());
      queued.pop_front();
      return answer;
    }
    const auto found = update_standing.find(channel);
    return found == update_standing.end() ? UpdateAnswer::no_update() : found->second;
  }

  // One request of the update endpoint, already read.
  asio::awaitable<void> serve_update(asio::ssl::stream<tcp::socket>& stream, ReleaseRequestRecord record) {
    const UpdateAnswer answer = next_update(release_service_detail::update_channel(record.target));
    using Kind = UpdateAnswer::Kind;
    record.status = answer.kind == Kind::none ? 204 : answer.kind == Kind::record ? 200 : answer.status;
    // 0 stands for a request that gets no status line at all.
    if (answer.kind == Kind::silent) record.status = 0;
    // Logged before any waiting or writing, so a test can see the request while its answer is
    // still delayed or withheld.
    const std::size_t index = log.add(std::move(record));
    boost::system::error_code ignored;
    if (answer.kind == Kind::silent) {
      // Read until the client goes.
      std::array<char, 256> scratch{};
      // What arrives is thrown away; the read error when the client closes is the only way out,
      // and it is recorded as a hang-up.
      for (;;) {
        auto [error, read] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (error) break;
      }
      log.update(index, [](ReleaseRequestRecord& entry) { entry.hung_up = true; });
      stream.next_layer().close(ignored);
      co_return;
    }
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), answer.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Worked out again because the record was moved into the log above.
    const unsigned status = answer.kind == Kind::none ? 204 : answer.kind == Kind::record ? 200 : answer.status;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    out += "content-type: application/json\r\n";
    // A 204 has no body, so it carries no length either.
    if (status != 204) out += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "connection: close\r\n\r\n";
    if (status != 204) out += answer.body;
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (error) {
      log.update(index, [](ReleaseRequestRecord& entry) { entry.hung_up = true; });
    } else {
      // Ends the TLS session properly, so the client can tell a finished answer from a cut one.
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    stream.next_layer().close(ignored);
  }

  // Runs when the account service calls the route, not on this server's own loop, hence the lock
  // around the shared state.
  AccountServiceReply answer_list() {
    std::lock_guard lock(mutex);
    AccountServiceReply reply = AccountServiceReply::json(list);
    // A queued reply replaces the list for this one request and may be an error.
    if (!list_replies.empty()) {
      reply = std::move(list_replies.front());
      list_replies.pop_front();
    }
    // Only the first request after hold_list() meets the gate, as arming ends here. The body
    // becomes a step behind the gate, and the string it was moved from is cleared.
    if (armed_gate) {
      reply.steps = {UpstreamStep::wait_gate(*armed_gate), UpstreamStep::send(std::move(reply.body))};
      reply.body.clear();
      held_gate = armed_gate;
      armed_gate.reset();
      // Wakes wait_list_held(), which can then be sure that a request is waiting.
      held.notify_all();
    }
    return reply;
  }

  // The path of a redirect hop: "/hop/<left>/<asset path>" on a listed host.
  static std::string hop(std::size_t left, const std::string& path) {
    // Two hops left for "/a/b.zip" give "/hop/2/a/b.zip".
    return "/hop/" + std::to_string(left) + path;
  }

  // Handles one request per connection: works out the asset and any fault, turns them into status,
  // length and pacing, logs the request, then writes the head and the body in pieces.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto read = co_await fixture_server::read_tls_request<ReleaseRequestRecord>(stream);
    if (!read) co_return;
    ReleaseRequestRecord record = std::move(*read);
    // With an empty update host this branch is never taken.
    if (!update_host.empty() && record.host == update_host && record.target.starts_with("/desktop/update/")) {
      co_await serve_update(stream, std::move(record));
      co_return;
    }
    // A hop of a redirect chain names the asset and the hops still to come.
    std::string path = record.target;
    std::optional<std::size_t> hops_left;
    if (path.starts_with("/hop/")) {
      // The search starts after "/hop/": in "/hop/2/a/b.zip" the slash is at 6, so "2" is the
      // count and "/a/b.zip" the asset. Without that slash the path stays as it came.
      const auto slash = path.find('/', 5);
      if (slash != std::string::npos) {
        hops_left = std::stoul(path.substr(5, slash - 5));
        path = path.substr(slash);
      }
    }
    std::optional<std::string> bytes;
    std::optional<ReleaseAssetFault> fault;
    {
      std::lock_guard lock(mutex);
      // Hops are answered only on redirect hosts and plain paths only on the download host. A
      // known asset asked of the wrong host gets 404.
      const bool host_fits = hops_left ? std::find(redirect_hosts.begin(), redirect_hosts.end(), record.host) !=
                                             redirect_hosts.end()
                                       : record.host == download_host;
      const auto found = assets.find(path);
      if (host_fits && found != assets.end()) {
        // Copied under the lock, so a later put_asset() does not change an answer under way.
        bytes = found->second;
        auto& queued = faults[path];
        // Hops take no fault, so a whole redirect chain uses up just the one that started it.
        if (!hops_left && !queued.empty()) {
          fault = queued.front();
          queued.pop_front();
        }
      }
    }
    using Kind = ReleaseAssetFault::Kind;
    unsigned status = bytes ? 200 : 404;
    std::string body = bytes.value_or("");
    std::vector<std::pair<std::string, std::string>> headers;
    // Kept apart from the body so that a fault can make the two disagree; with no value the header
    // is left out.
    std::optional<std::string> length = std::to_string(body.size());
    std::size_t chunk = 65536;
    std::chrono::milliseconds pause{0};
    bool chunked = false;
    bool stepped = false;
    auto redirect_to = [&](std::string location) {
      status = 302;
      body.clear();
      length = "0";
      headers.emplace_back("location", std::move(location));
    };
    // Each hop points to the next lower number and picks the host from it. With hosts a and b and
    // a count of 3, the chain is a at /hop/2, b at /hop/1, a at /hop/0, and the last one serves
    // the bytes: three redirects.
    if (bytes && hops_left && *hops_left > 0) {
      redirect_to("https://" + redirect_hosts[(*hops_left - 1) % redirect_hosts.size()] + hop(*hops_left - 1, path));
    } else if (fault) {
      switch (fault->kind) {
        case Kind::redirects:
          if (fault->count > 0) {
            redirect_to("https://" + redirect_hosts[(fault->count - 1) % redirect_hosts.size()] +
                        hop(fault->count - 1, path));
          }
          break;
        // The host is a listed one; only the scheme falls back to plain http.
        case Kind::http_hop: redirect_to("http://" + redirect_hosts.front() + hop(0, path)); break;
        // The ".invalid" ending is reserved and never resolves, so a client that follows this
        // reaches nobody by name.
        case Kind::foreign_host: redirect_to("https://elsewhere.kestrova.invalid" + hop(0, path)); break;
        case Kind::status:
          status = fault->status;
          body.clear();
          length = "0";
          break;
        // The length still names the full size, so the client is promised more than it gets.
        case Kind::cut: body.resize(std::min(fault->bytes, body.size())); break;
        // Here only the header lies; the stored bytes go out unchanged.
        case Kind::oversized: length = std::to_string(fault->bytes); break;
        // Unlike the case above, header and body agree, but both exceed the stored asset.
        case Kind::longer:
          body += std::string(fault->bytes, 'x');
          length = std::to_string(body.size());
          break;
        case Kind::chunked:
          chunked = true;
          length.reset();
          // 0 keeps the default piece of 65536 bytes.
          if (fault->bytes > 0) chunk = fault->bytes;
          pause = fault->pause;
          break;
        case Kind::slow:
          // At least one byte, because a piece of zero would never advance the send loop.
          chunk = std::max<std::size_t>(1, fault->bytes);
          pause = fault->pause;
          break;
        case Kind::stepped:
          chunk = std::max<std::size_t>(1, fault->bytes);
          stepped = true;
          break;
      }
    }
    record.status = status;
    std::size_t released_before = 0;
    {
      std::lock_guard lock(mutex);
      // Read before the request is logged: a test that sees the request and then calls
      // release_pieces() is sure to have that call counted for this answer.
      released_before = pieces_released;
    }
    log.add(record);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    head += "content-type: application/octet-stream\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (length) head += "content-length: " + *length + "\r\n";
    if (chunked) head += "transfer-encoding: chunked\r\n";
    head += "connection: close\r\n\r\n";
    auto [head_error, head_written] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    bool broken = static_cast<bool>(head_error);
    std::size_t sent = 0;
    asio::steady_timer timer(stream.get_executor());
    while (!broken && sent < body.size()) {
      // The last piece may be shorter than the rest.
      const std::size_t piece = std::min(chunk, body.size() - sent);
      std::string out = body.substr(sent, piece);
      if (chunked) {
        char size[32];
        // Chunk sizes are in hexadecimal: 65536 is written as "10000".
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        out = size + out + "\r\n";
      }
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (error) broken = true;
      sent += piece;
      // No pause after the last piece, so the end of the body is not held back.
      if (pause.count() > 0 && sent < body.size()) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // The next piece once the test let it go.
      for (std::size_t pieces = sent / chunk; stepped && sent < body.size();) {
        {
          std::lock_guard lock(mutex);
          // The first piece needs no permission, and each later one needs one more release. With
          // pieces of 10 and a body of 25, one release lets bytes 10 to 19 go and a second the
          // last five. The lock is dropped between looks, so release_pieces() can get in.
          if (pieces_released - released_before >= pieces) break;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (!broken && chunked) {
      // The empty chunk that marks the end of a chunked body; after a failed write there is nobody
      // to send it to.
      co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    if (!broken) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    stream.next_layer().close(ignored);
  }
};

FixtureReleaseService::FixtureReleaseService(FixtureAccountService& account, std::string download_host,
                                             std::vector<std::string> redirect_hosts, std::string update_host)
    : account_(account),
      impl_(std::make_unique<Impl>(std::move(download_host), std::move(redirect_hosts), std::move(update_host))) {
  impl_->certificates.use_in(impl_->tls);
  Impl* impl = impl_.get();
  // The handler keeps a raw pointer to Impl, which is why the destructor registers this route
  // again.
  account_.add_route("GET", "research/releases",
                     [impl](AccountServiceState&, const AccountServiceRequest&) { return impl->answer_list(); });
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl](tcp::socket socket) { return impl->serve(std::move(socket)); }),
                 asio::detached);
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FixtureReleaseService::~FixtureReleaseService() {
  // Registered before impl_ goes away, with a handler that does not use it, so a late list request
  // gets a 503.
  account_.add_route("GET", "research/releases", [](AccountServiceState&, const AccountServiceRequest&) {
    return AccountServiceReply::error(503, "releases_unavailable", "the release fixture is gone");
  });
  // Join returns only after run() has ended, so stop must come first.
  impl_->io.stop();
  impl_->thread.join();
}

void FixtureReleaseService::set_list(nlohmann::json list) {
  std::lock_guard lock(impl_->mutex);
  impl_->list = std::move(list);
}

void FixtureReleaseService::queue_list(AccountServiceReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->list_replies.push_back(std::move(reply));
}

void FixtureReleaseService::hold_list() {
  std::lock_guard lock(impl_->mutex);
  // Each hold takes a fresh number, so a gate opened earlier cannot let a later request through.
  // Clearing held_gate makes wait_list_held() wait for the new request and not report the last
  // one.
  impl_->armed_gate = impl_->next_gate++;
  impl_->held_gate.reset();
}

bool FixtureReleaseService::wait_list_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is checked before waiting, so a request that came earlier is not missed. False
  // means the limit passed.
  return impl_->held.wait_for(lock, limit, [&] { return impl_->held_gate.has_value(); });
}

void FixtureReleaseService::release_list() {
  std::optional<int> gate;
  {
    std::lock_guard lock(impl_->mutex);
    // If no request has come yet, the armed gate is opened and disarmed, and the next list request
    // passes without a hold.
    gate = impl_->held_gate ? impl_->held_gate : impl_->armed_gate;
    impl_->armed_gate.reset();
  }
  // Opened after the lock is dropped, because the account service calls back into answer_list(),
  // which takes the same mutex.
  if (gate) account_.open_gate(*gate);
}

namespace {
std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}
}  // namespace

void FixtureReleaseService::put_asset(const std::string& url, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  // Only the path is the key: addresses that differ in host alone share one asset, and a second
  // put replaces the first.
  impl_->assets[path_of(url)] = std::move(bytes);
}

void FixtureReleaseService::fault_asset(const std::string& url, std::vector<ReleaseAssetFault> faults) {
  std::lock_guard lock(impl_->mutex);
  auto& queued = impl_->faults[path_of(url)];
  // Joins the end of the queue, so faults from earlier calls are used up first.
  queued.insert(queued.end(), faults.begin(), faults.end());
}

std::vector<ReleaseRequestRecord> FixtureReleaseService::requests() const { return impl_->log.records(); }

std::vector<ReleaseRequestRecord> FixtureReleaseService::requests_to(const std::string& prefix) const {
  std::vector<ReleaseRequestRecord> found;
  for (const auto& record : impl_->log.records()) {
    // Compared with the target as requested, so the hops of a chain are found under "/hop/" and
    // not under the asset's path.
    if (record.target.starts_with(prefix)) found.push_back(record);
  }
  return found;
}

bool FixtureReleaseService::wait_requests(const std::function<bool(const std::vector<ReleaseRequestRecord>&)>& done,
                                          std::chrono::milliseconds limit) const {
  return impl_->log.wait_until(done, limit);
}

UpdateAnswer UpdateAnswer::no_update() { return UpdateAnswer{}; }

UpdateAnswer UpdateAnswer::of_record(const nlohmann::json& record) {
  UpdateAnswer answer;
  answer.kind = Kind::record;
  answer.body = record.dump();
  return answer;
}

UpdateAnswer UpdateAnswer::of_status(unsigned status, std::string body) {
  UpdateAnswer answer;
  answer.kind = Kind::status;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// An answer that never comes: the server keeps the connection open until the client gives up.
UpdateAnswer UpdateAnswer::held() {
  UpdateAnswer answer;
  answer.kind = Kind::silent;
  return answer;
}

void FixtureReleaseService::set_update(const std::string& channel, UpdateAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->update_standing[channel] = std::move(answer);
}

void FixtureReleaseService::queue_update(const std::string& channel, UpdateAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // Does not touch the standing answer, which applies again when the queue is empty.
  impl_->update_queued[channel].push_back(std::move(answer));
}

std::string FixtureReleaseService::publish_update(const std::string& version, std::string installer,
                                                  const std::string& signature,
                                                  const std::optional<std::string>& notes) {
  const std::string url = "https://" + impl_->download_host + "/desktop/" + version + "/installer.exe";
  // Stored before the record is set, so a client that reads the new record can already fetch the
  // installer. put_asset() and set_update() lock for themselves, so no lock may be held here.
  put_asset(url, std::move(installer));
  nlohmann::json record{{"version", version},
                        {"pub_date", "2026-12-01T08:00:00Z"},
                        {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
  // Without notes the field is absent, not null.
  if (notes) record["notes"] = *notes;
  // The same record stands for requests without a channel and for "preview"; answers already
  // queued still go first.
  set_update("", UpdateAnswer::of_record(record));
  set_update("preview", UpdateAnswer::of_record(record));
  return url;
}

void FixtureReleaseService::release_pieces(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  // One total serves all stepped answers, so two running at once both advance on the same call.
  impl_->pieces_released += count;
}

std::string FixtureReleaseService::connect_to() const {
  const std::string port = std::to_string(impl_->acceptor.local_endpoint().port());
  std::string out;
  for (const std::string& host : impl_->hosts) out += (out.empty() ? "" : ",") + host + ":443:127.0.0.1:" + port;
  return out;
}

std::filesystem::path FixtureReleaseService::ca_file() const { return impl_->certificates.ca(); }

}  // namespace kestrova::test_support
