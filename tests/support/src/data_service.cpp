/*
 * Plays a dataset service in two halves that share one set of records under a mutex. Routes added
 * to the account service answer with the catalogue, plans and download lists as JSON, and a TLS
 * server on a loopback port, run by its own thread, delivers the objects those lists point to.
 * Tests fill in datasets, then queue scripted answers for the routes and faults for the objects.
 * An object is known by the SHA-256 of its bytes, which ties a plan's file entry to an issued
 * address and to the lookup in serve. The routes hold a pointer into this fixture, so the
 * destructor has to replace them before anything is freed.
 */
#include "kestrova/test_support/data_service.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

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
#include "kestrova/base/hash.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace data_service_detail {

// The usual size of one write, and so the step in which bytes_sent grows: a 40000-byte object goes
// out as 16384, 16384 and 7232. A slow fault brings its own size.
constexpr std::size_t kChunk = 16384;

json range(std::string start, std::string end) { return json{{"end", std::move(end)}, {"start", std::move(start)}}; }

const json& free_dates() {
  static const json dates = range("2024-01-01", "2024-06-30");
  return dates;
}
const json& paid_dates() {
  static const json dates = range("2015-01-01", "2024-12-31");
  return dates;
}

std::string reason_of(unsigned status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace data_service_detail

struct FixtureDataService::Impl {
  // Stays ahead of `certificates`, whose host names are built from it as members are initialized
  // in order.
  Options options;
  // The dataset host and every name below the object-storage suffix.
  fixture_server::HostCertificates certificates{"data", {options.dataset_host, "*" + options.object_suffix}};
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mutex;
  std::string release = base::sha256_hex("release-1");
  // When set, it replaces the release in the catalogue only; plans and addresses keep using
  // `release`, so the two can be made to disagree.
  std::optional<std::string> catalog_release;
  std::vector<FixtureDataset> free;
  std::vector<FixtureDataset> paid;
  std::map<std::string, FixtureDataAccess> access;  // by account id
  // Keyed by method and path. Each answer is used once, in the order queued.
  std::map<std::pair<std::string, std::string>, std::deque<DataRouteAnswer>> answers;
  std::map<std::string, std::string> objects;  // by digest
  // One-time faults by digest, used up in order. `standing` holds the fault that applies whenever
  // this queue is empty.
  std::map<std::string, std::deque<ObjectFault>> faults;
  std::map<std::string, ObjectFault> standing;
  fixture_server::RequestLog<ObjectRequestRecord> log;
  // Counts issued addresses, so that two addresses for the same object never match.
  std::uint64_t issued = 0;

  explicit Impl(Options given) : options(std::move(given)) {}

  // ---- records (with the mutex held) ----

  void index_objects(const std::vector<FixtureDataset>& datasets) {
    for (const auto& dataset : datasets) {
      // Only adds entries: after a dataset list is replaced, objects of the former list can still
      // be fetched by address.
      for (const auto& bytes : dataset.objects) objects[base::sha256_hex(bytes)] = bytes;
    }
  }

  // The free list is searched first and wins if an id is in both. `is_free` is left untouched when
  // nothing is found. The pointer leads into the vectors, so it is good only while the mutex is
  // held.
  const FixtureDataset* find_dataset(const std::string& id, bool* is_free) const {
    for (const auto& dataset : free) {
      if (dataset.id == id) {
        if (is_free != nullptr) *is_free = true;
        return &dataset;
      }
    }
    for (const auto& dataset : paid) {
      if (dataset.id == id) {
        if (is_free != nullptr) *is_free = false;
        return &dataset;
      }
    }
    return nullptr;
  }

  static json view_of(const FixtureDataset& dataset, const json& dates) {
    std::uint64_t size = 0;
    // The dataset's size is the sum of its objects, the same numbers that dataset_plan gives file
    // by file.
    for (const auto& bytes : dataset.objects) size += bytes.size();
    return json{{"dataset_id", dataset.id}, {"date_mode", "daily"}, {"dates", dates},
                {"dependencies", json::array()}, {"limitations", json::array()}, {"name", "数据集 " + dataset.id},
                {"published_dates", nullptr}, {"size_bytes", size}, {"snapshot_at", nullptr},
                {"warnings", json::array()}};
  }

  json dataset_plan(const FixtureDataset& dataset, const json& dates) const {
    json files = json::array();
    for (std::size_t i = 0; i < dataset.objects.size(); ++i) {
      files.push_back(json{{"dates", nullptr}, {"partition", "part-" + std::to_string(i)},
                           {"sha256", base::sha256_hex(dataset.objects[i])},
                           {"size_bytes", dataset.objects[i].size()}});
    }
    return json{{"files", std::move(files)},
                {"manifest_sha256", base::sha256_hex("manifest:" + release + ":" + dataset.id)},
                {"spec", json{{"format", "parquet"}, {"version", 1}}},
                {"view", view_of(dataset, dates)}};
  }

  json free_plan() const {
    json ids = json::array();
    json datasets = json::array();
    for (const auto& dataset : free) {
      ids.push_back(dataset.id);
      datasets.push_back(dataset_plan(dataset, data_service_detail::free_dates()));
    }
    // The request part is written as if a client had asked for all free datasets, which gives this
    // plan the shape that plan_for returns.
    return json{{"datasets", std::move(datasets)},
                {"request", json{{"dataset_ids", std::move(ids)}, {"dates", data_service_detail::free_dates()},
                                 {"release_id", release}}}};
  }

  // The plan of `request` as it was sent; nullopt for an unknown dataset.
  std::optional<json> plan_for(const json& request) const {
    json datasets = json::array();
    const json dates = request.value("dates", json(nullptr));
    // A request without dataset_ids gives a plan with no datasets, not nullopt. An id that is not
    // a string is treated like an unknown one.
    for (const auto& id : request.value("dataset_ids", json::array())) {
      if (!id.is_string()) return std::nullopt;
      const FixtureDataset* dataset = find_dataset(id.get<std::string>(), nullptr);
      if (dataset == nullptr) return std::nullopt;
      datasets.push_back(dataset_plan(*dataset, dates));
    }
    return json{{"datasets", std::move(datasets)}, {"request", request}};
  }

  json catalog(const FixtureDataAccess& granted) const {
    json datasets = json::array();
    // Free datasets are listed with the paid date range here, whatever the tier; the free range
    // appears only in free_plan.
    for (const auto& dataset : free) datasets.push_back(view_of(dataset, data_service_detail::paid_dates()));
    for (const auto& dataset : paid) datasets.push_back(view_of(dataset, data_service_detail::paid_dates()));
    json expires = granted.expires_at ? json(*granted.expires_at) : json(nullptr);
    return json{{"access", json{{"dates", data_service_detail::paid_dates()}, {"expires_at", std::move(expires)},
                                {"minute_available", granted.minute_available}, {"tier", granted.tier}}},
                {"datasets", std::move(datasets)},
                {"release_id", catalog_release.value_or(release)}};
  }

  // Changes `issued`, so the caller must hold the mutex. Both forms end the path in the digest
  // plus ".parquet", which is what serve takes apart to find the object.
  std::string issue_address(const std::string& sha256, bool object_storage) {
    ++issued;
    if (object_storage) {
      return "https://kestrova-data" + options.object_suffix + "/" + release.substr(0, 8) + "/" + sha256 +
             ".parquet?X-Amz-Expires=900&X-Amz-Signature=" + base::sha256_hex(std::to_string(issued)).substr(0, 16);
    }
    return "https://" + options.dataset_host + "/objects/" + sha256 + ".parquet?issue=" + std::to_string(issued);
  }

  // ---- routes ----

  std::optional<DataRouteAnswer> take_answer(const std::string& method, const std::string& path) {
    const auto found = answers.find({method, path});
    // An emptied queue stays in the map and counts as no script, so the route goes back to its
    // usual answer.
    if (found == answers.end() || found->second.empty()) return std::nullopt;
    DataRouteAnswer answer = found->second.front();
    found->second.pop_front();
    return answer;
  }

  // The access set for the account, else the regular tier while an active
  // data subscription ("basic" grant) lasts, else the free one.
  FixtureDataAccess access_of(const AccountServiceState& state, const std::string& account) const {
    const auto found = access.find(account);
    // Access set by a test wins outright: the account's grants and their expiry are not looked at.
    if (found != access.end()) return found->second;
    FixtureDataAccess granted;
    const auto owner = state.accounts.find(account);
    if (owner == state.accounts.end()) return granted;
    const std::int64_t now = state.now_ms();
    for (const auto& grant : fixture_grants_at(owner->second.grants, now)) {
      if (!grant.is_object() || grant.value("product_id", "") != "basic" || grant.value("status", "") != "active") continue;
      const std::string until = grant.value("expires_at", "");
      const auto end = fixture_time_ms(until);
      // A grant that ends exactly now is already over.
      if (end && *end <= now) continue;
      // Of several active grants, the one with the latest end counts. The ends are compared as
      // text, which gives time order only while they share one fixed-width format.
      if (granted.tier != "regular" || (granted.expires_at && until > *granted.expires_at)) {
        granted.tier = "regular";
        granted.expires_at = until;
      }
    }
    return granted;
  }

  // The usual answer of a route, or a refusal.
  std::variant<json, AccountServiceReply> usual(const AccountServiceState& state, const std::string& method,
                                                const std::string& path, const std::string& account,
                                                const AccountServiceRequest& request) {
    const FixtureDataAccess granted = access_of(state, account);
    // The GET routes are settled before the body is parsed, since they do not need a JSON body.
    if (method == "GET" && path == "data/catalog") return catalog(granted);
    if (method == "GET" && path == "data/free/plan") return free_plan();
    const json body = request.json();
    if (!body.is_object()) return AccountServiceReply::error(400, "invalid_request", "invalid request");
    if (method == "POST" && path == "data/plan") {
      if (granted.tier == "free") return AccountServiceReply::error(403, "data_forbidden", "subscription required");
      auto plan = plan_for(body);
      if (!plan) return AccountServiceReply::error(400, "invalid_dataset", "unknown dataset");
      return std::move(*plan);
    }
    // The download lists.
    const bool free_list = path == "data/free/downloads";
    if (!free_list && granted.tier == "free") {
      return AccountServiceReply::error(403, "data_forbidden", "subscription required");
    }
    // Free objects are open to both lists. Subscribers may also ask for anything in `objects`,
    // including what put_object added outside a dataset.
    std::set<std::string> allowed;
    for (const auto& dataset : free) {
      for (const auto& bytes : dataset.objects) allowed.insert(base::sha256_hex(bytes));
    }
    if (!free_list) {
      for (const auto& [digest, bytes] : objects) allowed.insert(digest);
    }
    json entries = json::array();
    for (const auto& hash : body.value("hashes", json::array())) {
      // Hashes that are unknown or not allowed are skipped without an error, so the list can be
      // shorter than the request. A hash sent twice gets two entries with different addresses.
      if (!hash.is_string() || !allowed.contains(hash.get<std::string>())) continue;
      entries.push_back(json{{"sha256", hash}, {"url", issue_address(hash.get<std::string>(), options.object_storage)}});
    }
    return json{{"objects", std::move(entries)}};
  }

  AccountServiceReply answer(AccountServiceState& state, const AccountServiceRequest& request) {
    const auto account = state.account_of(request);
    // Comes before take_answer, so a request that is not signed in does not use up a scripted
    // answer.
    if (!account) return AccountServiceReply::error(401, "unauthorized", "not signed in");
    std::lock_guard lock(mutex);
    const auto scripted = take_answer(request.method, request.path);
    using Kind = DataRouteAnswer::Kind;
    // The kinds handled up to the call of usual() replace the answer entirely, so no address is
    // issued for them.
    if (scripted && scripted->kind == Kind::refused) {
      return AccountServiceReply::error(scripted->status, scripted->code, "fixture refusal");
    }
    if (scripted && scripted->kind == Kind::no_content) return AccountServiceReply::empty(204);
    if (scripted && scripted->kind == Kind::not_json) {
      AccountServiceReply reply;
      reply.body = "<html>not json</html>";
      return reply;
    }
    auto built = usual(state, request.method, request.path, *account, request);
    // A refusal goes out unchanged, though the scripted answer has already been taken from its
    // queue.
    if (auto* refusal = std::get_if<AccountServiceReply>(&built)) return std::move(*refusal);
    json value = std::move(std::get<json>(built));
    if (scripted && scripted->kind == Kind::other_size && value.contains("datasets")) {
      // Meant for a plan whose first dataset has a file. Only that file's size goes up by one; the
      // dataset's view keeps the true sum, so the plan contradicts itself.
      auto& size = value["datasets"][0]["files"][0]["size_bytes"];
      size = size.get<std::uint64_t>() + 1;
    }
    if (scripted && scripted->kind == Kind::swapped_ids && value.contains("request")) {
      auto& ids = value["request"]["dataset_ids"];
      // Turns only the echoed ids around. The datasets keep their order, and a single id shows no
      // change.
      std::reverse(ids.begin(), ids.end());
    }
    if (scripted && value.contains("objects")) {
      auto& entries = value["objects"];
      // An index past the end leaves the list complete.
      if (scripted->kind == Kind::missing && scripted->index < entries.size()) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(scripted->index));
      } else if (scripted->kind == Kind::reversed) {
        std::reverse(entries.begin(), entries.end());
      } else if (scripted->kind == Kind::extra) {
        const std::string other = base::sha256_hex("an object nobody asked for");
        // Put in front, so that a client matching entries by position is off from the first one.
        // The digest belongs to no requested object.
        entries.insert(entries.begin(), json{{"sha256", other}, {"url", issue_address(other, false)}});
      }
    }
    std::string body = value.dump();
    // Done on the text because nlohmann's json keeps object keys sorted: format always comes
    // before version in a dump. The content stays equal while the bytes differ, which a digest of
    // the raw text would notice.
    if (scripted && scripted->kind == Kind::reordered) {
      const std::string usual_spec = R"("spec":{"format":"parquet","version":1})";
      const std::string reversed_spec = R"("spec":{"version":1,"format":"parquet"})";
      for (auto at = body.find(usual_spec); at != std::string::npos; at = body.find(usual_spec, at)) {
        body.replace(at, usual_spec.size(), reversed_spec);
        // Steps past the replaced text, so the search goes on to the next dataset's spec.
        at += reversed_spec.size();
      }
    }
    if (scripted && scripted->kind == Kind::trailing) body += " {}";
    AccountServiceReply reply;
    reply.body = std::move(body);
    if (scripted && scripted->kind == Kind::held) {
      // The body moves into a step that runs after the gate; open_gate lets it go. The reply's own
      // body is then cleared so that it holds nothing beside the steps.
      reply.steps = {UpstreamStep::wait_gate(scripted->gate), UpstreamStep::send(std::move(reply.body))};
      reply.body.clear();
    }
    return reply;
  }

  // ---- the object host ----

  // Waits until the peer closes or sends anything (a TLS close); true when it did.
  static asio::awaitable<bool> peer_done(tcp::socket& raw, std::chrono::milliseconds limit) {
    asio::steady_timer timer(raw.get_executor());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char byte = 0;
      // Peeking leaves the byte in the socket for the TLS layer, and MSG_DONTWAIT keeps the
      // fixture's only thread from blocking. A result of 0 is a closed peer, 1 is data waiting,
      // and an error other than "nothing yet" also counts as done.
      const auto peeked = ::recv(raw.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      // Looks again every 10 ms, so a close is noticed well before a long limit runs out, while
      // other connections go on being served.
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto read = co_await fixture_server::read_tls_request<ObjectRequestRecord>(stream);
    // A connection that yields no request ends here and leaves no record.
    if (!read) co_return;
    ObjectRequestRecord record = std::move(*read);
    // The object of the path's last segment.
    std::string path = record.target.substr(0, record.target.find('?'));
    std::string digest;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && path.ends_with(".parquet")) {
      // The 8 is the length of ".parquet". For "/objects/ab.parquet" the last slash is at 8 and
      // the size is 19, so 19 - 8 - 1 - 8 = 2 characters remain: "ab".
      digest = path.substr(slash + 1, path.size() - slash - 1 - 8);
    }
    const bool dataset_path = path == "/objects/" + digest + ".parquet";
    std::optional<std::string> bytes;
    std::optional<ObjectFault> fault;
    {
      std::lock_guard lock(mutex);
      // The dataset host takes only the exact /objects/ path, while the storage hosts accept any
      // folders before the digest.
      const bool host_fits = record.host == options.dataset_host ? dataset_path : record.host.ends_with(options.object_suffix);
      const auto found = objects.find(digest);
      if (host_fits && found != objects.end()) {
        bytes = found->second;
        // Reached only when the object is found on a fitting host, so a request that ends in 404
        // does not use up a fault.
        auto& queued = faults[digest];
        if (!queued.empty()) {
          fault = queued.front();
          queued.pop_front();
        } else if (const auto held = standing.find(digest); held != standing.end()) {
          fault = held->second;
        }
      }
    }
    using Kind = ObjectFault::Kind;
    unsigned status = bytes ? 200 : 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = bytes.value_or("");
    // The content-length comes from the body's size, while send_limit says how much of it is
    // really written. For a 100-byte object and a fault at 40 bytes, a cut announces 40 and sends
    // 40, a complete but short answer; a stall announces 100, sends 40 and then goes quiet.
    std::size_t send_limit = body.size();
    std::size_t chunk = data_service_detail::kChunk;
    std::chrono::milliseconds pause{0};
    if (fault) {
      switch (fault->kind) {
        case Kind::status:
          status = fault->status;
          if (fault->retry_after) headers.emplace_back("retry-after", *fault->retry_after);
          body.clear();
          send_limit = 0;
          break;
        case Kind::cut:
          body.resize(std::min(fault->bytes, body.size()));
          send_limit = body.size();
          break;
        case Kind::stall: send_limit = std::min(fault->bytes, body.size()); break;
        case Kind::longer:
          body += FixtureDataService::bytes("longer", fault->bytes);
          send_limit = body.size();
          break;
        case Kind::flipped:
          // Flips the lowest bit of one byte, the last one if the offset is too large. The length
          // stays right and only the digest shows the damage.
          if (!body.empty()) body[std::min(fault->bytes, body.size() - 1)] ^= 0x01;
          break;
        case Kind::slow:
          // At least one byte, since a piece of zero would keep the send loop from ever advancing.
          chunk = std::max<std::size_t>(1, fault->bytes);
          pause = fault->pause;
          break;
      }
    }
    if (!bytes) body.clear(), send_limit = 0;
    record.status = status;
    record.bytes_offered = body.size();
    // Logged before the first byte leaves, so a waiting test can see the request while it is still
    // being served. The index finds the entry again for the updates below.
    const std::size_t index = log.add(record);

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + data_service_detail::reason_of(status) + "\r\n";
    head += "content-type: application/octet-stream\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    std::size_t sent = 0;
    bool broken = static_cast<bool>(head_error);
    while (!broken && sent < send_limit) {
      const std::size_t piece = std::min(chunk, send_limit - sent);
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(body.data() + sent, piece),
                                                         asio::as_tuple(asio::use_awaitable));
      if (error) {
        broken = true;
        break;
      }
      sent += written;
      // Counts what the write accepted, not what the client has read.
      log.update(index, [&](ObjectRequestRecord& entry) { entry.bytes_sent = sent; });
      // The wait for the peer doubles as the pause, so a client that gives up ends a slow transfer
      // early. There is no pause after the last piece.
      if (pause.count() > 0 && sent < send_limit && co_await peer_done(stream.next_layer(), pause)) broken = true;
    }
    if (!broken && fault && fault->kind == Kind::stall) {
      (void)co_await peer_done(stream.next_layer(), std::chrono::seconds(60));
    }
    // Means the server is done with the request, not that the body was complete: broken and
    // stalled transfers are marked too.
    log.update(index, [&](ObjectRequestRecord& entry) { entry.finished = true; });
    boost::system::error_code ignored;
    // A full answer ends with a proper TLS shutdown. After a stall or a broken write the socket is
    // just closed, so the client sees no orderly end.
    if (!broken && (!fault || fault->kind != Kind::stall)) {
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    stream.next_layer().close(ignored);
  }
};

// Gives the same bytes for the same seed on every run, so digests are repeatable. A shorter size
// is a prefix of a longer one.
std::string FixtureDataService::bytes(std::string_view seed, std::size_t size) {
  // A xorshift stream seeded by the seed's digest.
  const std::string start = base::sha256_hex(seed);
  // The first 16 hex digits fill the 64-bit state. The lowest bit is forced on because xorshift
  // never leaves a state of zero.
  std::uint64_t state = std::stoull(start.substr(0, 16), nullptr, 16) | 1;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = static_cast<char>(state >> 56);
  }
  return out;
}

std::string FixtureDataService::digest(std::string_view bytes) { return base::sha256_hex(bytes); }

FixtureDataService::FixtureDataService(FixtureAccountService& account, Options options)
    : account_(account), impl_(std::make_unique<Impl>(std::move(options))) {
  // The certificate has to be in place before the first connection is accepted.
  impl_->certificates.use_in(impl_->tls);
  // The routes and the thread keep this plain pointer. It points at the heap object, not at the
  // fixture itself.
  Impl* impl = impl_.get();
  const auto route = [impl](AccountServiceState& state, const AccountServiceRequest& request) {
    return impl->answer(state, request);
  };
  account_.add_route("GET", "data/catalog", route);
  account_.add_route("GET", "data/free/plan", route);
  account_.add_route("POST", "data/plan", route);
  account_.add_route("POST", "data/downloads", route);
  account_.add_route("POST", "data/free/downloads", route);
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl](tcp::socket socket) { return impl->serve(std::move(socket)); }),
                 asio::detached);
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FixtureDataService::~FixtureDataService() {
  // The routes stay on the account service and would answer into a freed
  // fixture: they are replaced by refusals first.
  const auto gone = [](AccountServiceState&, const AccountServiceRequest&) {
    return AccountServiceReply::error(503, "data_unavailable", "the data fixture is gone");
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "data/catalog"}, {"GET", "data/free/plan"}, {"POST", "data/plan"},
           {"POST", "data/downloads"}, {"POST", "data/free/downloads"}}) {
    account_.add_route(method, path, gone);
  }
  // Stopping first lets run() return although the accept loop is still pending; after the join, no
  // connection code touches the records.
  impl_->io.stop();
  impl_->thread.join();
}

void FixtureDataService::set_release(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  // The name is hashed, so "release-1" gives the id the fixture starts with.
  impl_->release = base::sha256_hex(name);
}

std::string FixtureDataService::release_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->release;
}

void FixtureDataService::set_catalog_release(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  // Taken word for word, not hashed, so it can be text that is no valid id. nullopt goes back to
  // the current release.
  impl_->catalog_release = std::move(text);
}

void FixtureDataService::set_free(std::vector<FixtureDataset> datasets) {
  std::lock_guard lock(impl_->mutex);
  // Indexed before the move, which would leave nothing to index. set_paid does the same.
  impl_->index_objects(datasets);
  impl_->free = std::move(datasets);
}

void FixtureDataService::set_paid(std::vector<FixtureDataset> datasets) {
  std::lock_guard lock(impl_->mutex);
  impl_->index_objects(datasets);
  impl_->paid = std::move(datasets);
}

void FixtureDataService::set_access(const std::string& token, FixtureDataAccess access) {
  // Access is stored by account, so it holds for every token of that account. The account
  // service's state is released before the mutex is taken, so the two are never held together
  // here. An unknown token throws and changes nothing.
  const std::string account = account_.with_state([&](AccountServiceState& state) {
    const auto found = state.tokens.find(token);
    if (found == state.tokens.end()) throw std::invalid_argument("no such token");
    return found->second;
  });
  std::lock_guard lock(impl_->mutex);
  impl_->access[account] = std::move(access);
}

json FixtureDataService::free_plan() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->free_plan();
}

json FixtureDataService::plan_of(const std::vector<std::string>& dataset_ids) const {
  std::lock_guard lock(impl_->mutex);
  // Uses the paid dates, so it equals the answer of the plan route for a request with the same
  // ids, dates and release. An unknown id throws.
  json request{{"dataset_ids", dataset_ids}, {"dates", data_service_detail::paid_dates()}, {"release_id", impl_->release}};
  auto plan = impl_->plan_for(request);
  if (!plan) throw std::invalid_argument("unknown dataset");
  return *plan;
}

void FixtureDataService::queue(std::string method, std::string path, DataRouteAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // Only the five routes added in the constructor look here; an answer queued under another path
  // is never taken.
  impl_->answers[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FixtureDataService::open_gate(int gate) {
  account_.open_gate(gate);
}

void FixtureDataService::fail_object(const std::string& sha256, std::vector<ObjectFault> faults) {
  std::lock_guard lock(impl_->mutex);
  auto& queued = impl_->faults[sha256];
  // Added behind faults still waiting, so repeated calls build one sequence.
  for (auto& fault : faults) queued.push_back(std::move(fault));
}

void FixtureDataService::set_standing_fault(const std::string& sha256, std::optional<ObjectFault> fault) {
  std::lock_guard lock(impl_->mutex);
  if (fault) {
    impl_->standing.insert_or_assign(sha256, std::move(*fault));
  } else {
    impl_->standing.erase(sha256);
  }
}

std::string FixtureDataService::put_object(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  // The digest is taken before the bytes are moved away. The object can be fetched at once but
  // appears in no plan or catalogue.
  std::string digest = base::sha256_hex(bytes);
  impl_->objects[digest] = std::move(bytes);
  return digest;
}

std::string FixtureDataService::address(const std::string& sha256, bool object_storage) {
  std::lock_guard lock(impl_->mutex);
  // Does not check that the object exists: an address for an unknown digest is issued too and
  // leads to a 404.
  return impl_->issue_address(sha256, object_storage);
}

std::vector<AccountServiceRequest> FixtureDataService::requests() const {
  auto all = account_.requests();
  // The account service logs its other routes as well, so only the data paths are kept.
  std::erase_if(all, [](const AccountServiceRequest& request) { return !request.path.starts_with("data/"); });
  return all;
}

std::vector<ObjectRequestRecord> FixtureDataService::object_requests() const { return impl_->log.records(); }

bool FixtureDataService::wait_for_object_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->log.wait_for(count, limit);
}

const std::string& FixtureDataService::dataset_host() const { return impl_->options.dataset_host; }
const std::string& FixtureDataService::object_suffix() const { return impl_->options.object_suffix; }
std::filesystem::path FixtureDataService::ca_file() const { return impl_->certificates.ca(); }
std::uint16_t FixtureDataService::object_port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FixtureDataService::connect_to() const {
  // Written as host:port:connect-host:connect-port entries joined by a comma, the form of curl's
  // connect-to option. They send port 443 of both hosts to the local object port while the URLs
  // keep their names. The storage host must match the one in issue_address.
  const std::string port = std::to_string(object_port());
  return impl_->options.dataset_host + ":443:127.0.0.1:" + port + ",kestrova-data" + impl_->options.object_suffix +
         ":443:127.0.0.1:" + port;
}

}  // namespace kestrova::test_support
