/*
 * Sends HTTP POST requests through libcurl's multi interface, with one thread per client, and
 * reports progress as events on a channel. Client::start prepares a transfer on the caller's
 * thread and queues it; from then on the loop thread runs queued commands, drives the transfers,
 * reports those that ended and enforces the header deadline. Body data flows one chunk at a time,
 * and the next is accepted only after a resume. The command queue and stop flag are shared under a
 * mutex, and a wakeup cuts the loop's wait short.
 */
#include "upstream_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrova/base/secret_text.hpp"
#include "kestrova/platform/curl_single_send.hpp"
#include "kestrova/platform/curl_sockets.hpp"

namespace kestrova::runtime::gateway_upstream {

using Clock = std::chrono::steady_clock;

// Everything but `channel` is touched only by the client's thread once the
// transfer has been handed to it.
struct Transfer {
  // Null once the handle has been cleaned up; later commands for the same transfer check this and
  // do nothing to it.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  // libcurl reads the body from here without copying it, so it must stay unchanged until the easy
  // handle is cleaned up.
  std::string body;
  std::shared_ptr<EventChannel> channel;
  // Limits the wait for the response headers only; once they are delivered it no longer applies.
  Clock::time_point deadline;
  bool headers_delivered = false;
  // Set by the first Content-Type of a header block, so a repeated one is ignored.
  bool block_has_type = false;
  std::string content_type;
  bool holding = false;  // the request has the last chunk and not yet resumed
  // Differs from holding: this is set only when further data arrived during the hold and libcurl
  // was told to wait.
  bool paused = false;
  bool ended = false;    // reported its end or was removed
  platform::SingleSend once;

  void report(UpstreamEvent event) {
    // Lets through at most one closing event, and nothing after it or after a removal.
    if (ended) return;
    if (event.kind != UpstreamEvent::Kind::chunk && event.kind != UpstreamEvent::Kind::headers) ended = true;
    // Capacity suffices: at most one chunk is outstanding, and every other
    // kind of event comes once.
    channel->try_send(boost::system::error_code(), std::move(event));
  }
};

namespace {

std::once_flag upstream_curl_once;

// The list owns copies of the header lines, so they are overwritten here before libcurl frees
// them. A null list is accepted.
void upstream_wipe_list(curl_slist* list) {
  for (curl_slist* entry = list; entry != nullptr; entry = entry->next) {
    if (entry->data != nullptr) OPENSSL_cleanse(entry->data, std::char_traits<char>::length(entry->data));
  }
  curl_slist_free_all(list);
}

// Covers name lookup, connecting, TLS set-up and unusable URLs. A time-out is not among them, as
// run_finished reports it in a field of its own.
bool upstream_is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

// Called by libcurl for each header line, the status line and the closing blank line included.
// Returning anything but the full length would abort the transfer.
std::size_t upstream_on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (transfer->headers_delivered) return length;  // trailers
  // A status line opens a new block, for instance the 200 after a 100, and must not inherit the
  // content type of the one before.
  if (line.starts_with("HTTP/")) {
    transfer->block_has_type = false;
    transfer->content_type.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return length;  // an interim answer
    transfer->headers_delivered = true;
    UpstreamEvent event;
    event.kind = UpstreamEvent::Kind::headers;
    event.status = static_cast<unsigned>(code);
    event.content_type = transfer->content_type;
    transfer->report(std::move(event));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && !transfer->block_has_type) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-type") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // The line still has its line ending: "Content-Type: text/plain\r\n" is stored as
      // "text/plain".
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      transfer->content_type = std::string(value);
      transfer->block_has_type = true;
    }
  }
  return length;
}

std::size_t upstream_on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Pausing consumes nothing: libcurl keeps this data and passes it in again after the transfer is
  // continued.
  if (transfer->holding) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->holding = true;
  UpstreamEvent event;
  event.kind = UpstreamEvent::Kind::chunk;
  event.data.assign(data, length);
  transfer->report(std::move(event));
  return length;
}

}  // namespace

struct Client::Loop {
  enum class Action { add, resume, remove };
  struct Command {
    Action action;
    std::shared_ptr<Transfer> transfer;
  };

  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<Command> commands;  // under mutex
  bool stopping = false;          // under mutex
  std::map<CURL*, std::shared_ptr<Transfer>> running;  // the thread's own
  // Counts transfers added to the multi handle, not those still queued; atomic because other
  // threads read it through Client::active.
  std::atomic<std::size_t> active{0};

  void post(Action action, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      commands.push_back({action, std::move(transfer)});
    }
    // Without the wakeup a command could sit in the queue until the current poll ends, which may
    // take a second.
    curl_multi_wakeup(multi);
  }

  void drop(const std::shared_ptr<Transfer>& transfer) {
    // Makes a second call harmless. The order below matters: the handle leaves the multi before
    // its cleanup, and the header list and body go last because the handle refers to them.
    if (transfer->easy == nullptr) return;
    curl_multi_remove_handle(multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    running.erase(transfer->easy);
    transfer->easy = nullptr;
    upstream_wipe_list(transfer->headers);
    transfer->headers = nullptr;
    base::wipe(transfer->body);
    active = running.size();
  }

  void run_commands() {
    std::vector<Command> taken;
    {
      std::lock_guard lock(mutex);
      // Swapping keeps the lock short and leaves commands posted meanwhile for the next round.
      // Commands run in the order they were posted.
      taken.swap(commands);
    }
    for (auto& command : taken) {
      auto& transfer = command.transfer;
      switch (command.action) {
        case Action::add:
          if (transfer->ended || transfer->easy == nullptr) break;
          if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            UpstreamEvent event;
            event.kind = UpstreamEvent::Kind::failed;
            event.before_headers = true;
            transfer->report(std::move(event));
            break;
          }
          running[transfer->easy] = transfer;
          active = running.size();
          break;
        case Action::resume:
          // Both flags are cleared before the transfer continues, because curl_easy_pause may
          // deliver the kept data through upstream_on_body before it returns.
          transfer->holding = false;
          if (transfer->paused && transfer->easy != nullptr) {
            transfer->paused = false;
            curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
          }
          break;
        case Action::remove:
          // Set first, so that a removed transfer reports nothing more, not even an end.
          transfer->ended = true;
          drop(transfer);
          break;
      }
    }
  }

  void run_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = running.find(message->easy_handle);
      if (found == running.end()) continue;
      // This copy keeps the transfer alive when drop erases its map entry.
      std::shared_ptr<Transfer> transfer = found->second;
      // Read now, since the message is no longer valid once the handle has left the multi.
      const CURLcode code = message->data.result;
      UpstreamEvent event;
      // Success without delivered headers still counts as a failure.
      if (code == CURLE_OK && transfer->headers_delivered) {
        event.kind = UpstreamEvent::Kind::finished;
      } else {
        // A refused resend (the kept connection ended with no answer) is a
        // connection lost before the reply: neither time-out nor connect failure.
        event.kind = UpstreamEvent::Kind::failed;
        event.before_headers = !transfer->headers_delivered;
        // Any time-out before the headers sets this, whether the connect limit or the total limit
        // caused it.
        event.connect_timeout = code == CURLE_OPERATION_TIMEDOUT && !transfer->headers_delivered;
        event.connect_failure = !transfer->once.refused() && upstream_is_connect_failure(code);
      }
      transfer->report(std::move(event));
      drop(transfer);
    }
  }

  // Ends the transfers whose headers are late; answers how long until the next deadline.
  Clock::duration run_deadlines() {
    const auto now = Clock::now();
    // The wait is at most one second; a deadline 300 ms away shortens it to 300 ms.
    Clock::duration next = std::chrono::seconds(1);
    // Late transfers are collected first, because drop erases from the map this loop walks.
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [easy, transfer] : running) {
      if (transfer->headers_delivered) continue;
      if (now >= transfer->deadline) late.push_back(transfer);
      else next = std::min(next, transfer->deadline - now);
    }
    for (const auto& transfer : late) {
      UpstreamEvent event;
      event.kind = UpstreamEvent::Kind::timed_out;
      transfer->report(std::move(event));
      drop(transfer);
    }
    return next;
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      // Commands come first so that new transfers start in this round. Finished transfers are
      // handled before deadlines, so one that has just ended is not reported as late.
      run_commands();
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      run_finished();
      Clock::duration wait = run_deadlines();
      long curl_wait = -1;
      curl_multi_timeout(multi, &curl_wait);
      // A negative value means libcurl has no timer set, so the deadline wait stands.
      if (curl_wait >= 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(curl_wait));
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      // At least 1 ms: a deadline 0.4 ms away truncates to 0, and the loop would spin without
      // waiting.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait_ms, 1)), nullptr);
    }
    while (!running.empty()) drop(running.begin()->second);
    std::vector<Command> left;
    {
      std::lock_guard lock(mutex);
      left.swap(commands);
    }
    for (auto& command : left) {
      auto& transfer = command.transfer;
      // A transfer may appear in several queued commands; the first frees it and the others find a
      // null handle.
      if (transfer->easy == nullptr) continue;
      curl_easy_cleanup(transfer->easy);
      transfer->easy = nullptr;
      upstream_wipe_list(transfer->headers);
      transfer->headers = nullptr;
      base::wipe(transfer->body);
    }
  }
};

std::shared_ptr<Client> Client::create(Settings settings) {
  std::call_once(upstream_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<Client> client(new Client(std::move(settings)));
  client->loop_->multi = curl_multi_init();
  // No thread is started without a multi handle, and the destructor copes with both being absent.
  if (client->loop_->multi == nullptr) return nullptr;
  // The raw pointer holds because the destructor joins the thread before the loop is destroyed.
  Loop* loop = client->loop_.get();
  client->loop_->thread = std::thread([loop] { loop->run(); });
  return client;
}

Client::Client(Settings settings) : settings_(std::move(settings)), loop_(std::make_unique<Loop>()) {}

Client::~Client() {
  if (loop_->thread.joinable()) {
    {
      std::lock_guard lock(loop_->mutex);
      loop_->stopping = true;
    }
    curl_multi_wakeup(loop_->multi);
    // The thread cleans up its transfers before it ends, so the multi handle may be freed only
    // after the join.
    loop_->thread.join();
  }
  if (loop_->multi != nullptr) curl_multi_cleanup(loop_->multi);
}

std::size_t Client::active() const { return loop_->active; }

TransferHandle Client::start(const UpstreamRequest& request, std::shared_ptr<EventChannel> channel) {
  auto transfer = std::make_shared<Transfer>();
  transfer->channel = std::move(channel);
  transfer->url = request.url;
  transfer->body = request.body;
  // The clock starts here, so time spent in the queue and on connecting counts towards the header
  // limit.
  transfer->deadline = Clock::now() + settings_.header_limit;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    UpstreamEvent event;
    event.kind = UpstreamEvent::Kind::failed;
    event.before_headers = true;
    transfer->report(std::move(event));
    // A failure to start is reported on the channel as well, so the caller gets a handle in every
    // case.
    return TransferHandle(shared_from_this(), transfer);
  }
  platform::open_private_sockets(easy);
  // Sent once: a kept connection that ends before any answer fails the request.
  platform::send_once(easy, &transfer->once);
  if (settings_.connection_per_request) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  transfer->easy = easy;
  for (const auto& [name, value] : request.headers) {
    // "name;" is how libcurl sends a header whose value is empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // libcurl copies the line into the list, so the local string can be wiped at once.
    transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    base::wipe(line);
  }
  // A name with no value removes the Expect header libcurl may add by itself, and with it the wait
  // for a 100 answer.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  // A redirect is not followed; its status reaches the channel like any other.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_limit.count()));
  // Keeps libcurl from using signals, which do not suit a program with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (settings_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, upstream_on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, upstream_on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  if (settings_.total_limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_limit->count()));
  // Runs after the options above, so it can override them.
  if (settings_.configure_easy) settings_.configure_easy(easy);
  // From here the easy handle belongs to the loop thread, and this function must not touch it
  // again.
  loop_->post(Loop::Action::add, transfer);
  return TransferHandle(shared_from_this(), transfer);
}

void Client::resume(const std::shared_ptr<Transfer>& transfer) { loop_->post(Loop::Action::resume, transfer); }

void Client::remove(const std::shared_ptr<Transfer>& transfer) { loop_->post(Loop::Action::remove, transfer); }

void TransferHandle::resume() {
  if (client_ && transfer_) client_->resume(transfer_);
}

void TransferHandle::reset() {
  if (client_ && transfer_) client_->remove(transfer_);
  // This may be the last reference to the client, whose destructor then joins the loop thread
  // here; the removal has to be queued before.
  client_.reset();
  transfer_.reset();
}

}  // namespace kestrova::runtime::gateway_upstream
