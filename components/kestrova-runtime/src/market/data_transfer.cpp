/*
 * Downloads one data file by its address and puts it into the store under its SHA-256 name.
 * transfer_object checks the address, posts the blocking libcurl work to the pool and awaits a
 * oneshot for the outcome. On the worker, data_transfer_perform runs the request; its callbacks
 * share one DataTransferExchange that collects headers, writes a temporary file and hashes the
 * bytes. The object gets its final name only after size, hash and sync have all succeeded. An
 * abort travels the other way, through the atomic flag that the progress callback polls.
 */
#include "kestrova/runtime/market/data_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kestrova/base/async/oneshot.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::data_transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Header names compare without regard to case. The casts to unsigned char are needed because
// std::tolower is undefined for negative char values.
bool data_transfer_same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads a Retry-After value as whole seconds. "120" gives 120 and "+120" the same, both then
// clamped to the allowed range; an HTTP date, "1.5" or an empty value gives kDefaultRetrySeconds.
std::uint64_t data_transfer_seconds(std::string_view value) {
  if (value.empty()) return kDefaultRetrySeconds;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return kDefaultRetrySeconds;
  }
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return kDefaultRetrySeconds;  // "+" alone ("-" fails below)
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return kDefaultRetrySeconds;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 still fits, while a last digit
    // of 6 makes the limit 1844674407370955160, which the 1844674407370955161 read so far exceeds,
    // so the default is returned.
    if (seconds > (UINT64_MAX - digit) / 10) return kDefaultRetrySeconds;
    seconds = seconds * 10 + digit;
  }
  return std::clamp(seconds, kShortestRetrySeconds, kLongestRetrySeconds);
}

// How the worker's part of a transfer ended.
struct DataTransferOutcome {
  // `done` carries nothing more, `failed` carries the error text, and `refused` carries the status
  // and headers of a final answer outside 2xx, from which the task works out a delay.
  enum class Kind { done, failed, refused };
  Kind kind = Kind::failed;
  std::string error;
  unsigned status = 0;
  Headers headers;
};

// One transfer as the worker thread sees it; `abort` is set by the task.
struct DataTransferRun {
  fs::path root;
  std::string url;
  DataFile file;
  std::shared_ptr<const account_http::HttpClient> http;
  // Atomic because the awaiting task sets it while the worker thread reads it in the progress
  // callback.
  std::atomic<bool> abort{false};
};

// The callbacks' state. The lease is declared before the temporary file, so
// the file is closed before the lease lets the directory go.
struct DataTransferExchange {
  DataTransferRun* run = nullptr;
  CURL* easy = nullptr;
  // Set at the blank line that ends the final head; header lines after that are trailers and are
  // ignored.
  bool head_done = false;
  unsigned status = 0;
  Headers headers;
  // A callback can stop libcurl only by its return value, which loses the reason. `refused` and
  // `failure` keep it for data_transfer_perform.
  bool refused = false;
  std::optional<std::string> failure;
  fs::path object;
  std::optional<core::CacheLease> lease;
  std::optional<core::TemporaryFile> temporary;
  std::uint64_t received = 0;
  base::Sha256 hasher;

  // Does nothing when no temporary file exists, so any failure branch may call it. The file is
  // closed before removal because some platforms won't delete an open one.
  void drop_temporary() {
    if (!temporary) return;
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    temporary.reset();
  }

  // Steps 5-7, once a 2xx head has arrived.
  bool prepare() {
    // The object path is worked out before anything is created, so a bad one leaves nothing on
    // disk. The lease is taken next, since the temporary file is made inside the leased directory.
    auto path = data_store::object_path(run->root, run->file.sha256);
    if (!path) return fail(std::move(path.error()));
    object = std::move(*path);
    auto held = core::storage_paths::ensure_cache_directory(run->root / kTransfersFolder, run->file.sha256, true);
    if (!held) return fail(std::move(held.error()));
    lease.emplace(std::move(*held));
    auto created = core::create_temporary_file(lease->path());
    if (!created) return fail(std::string(kNotCreated));
    temporary.emplace(std::move(*created));
    return true;
  }

  // Returns false so that prepare can record the text and leave in one statement.
  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }
};

// libcurl hands over one complete header line per call. Returning anything but the full length
// makes it abort the transfer.
std::size_t data_transfer_on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<DataTransferExchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (exchange->head_done) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head, so headers from an interim answer such as 100 are
    // dropped and don't mix with the final ones.
    exchange->headers.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return length;  // an interim head
    exchange->head_done = true;
    exchange->status = static_cast<unsigned>(std::clamp(code, 0L, 999L));
    // A redirect that arrives as the final head counts as refused too, as does a code of 0. No
    // temporary file has been created at this point.
    if (exchange->status < 200 || exchange->status > 299) {
      exchange->refused = true;  // the body is not read
      return 0;
    }
    return exchange->prepare() ? length : 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "Retry-After: 30\r\n" is stored as the pair "Retry-After" and "30". A line without a colon is
  // skipped but still reported as consumed, so the transfer goes on.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  exchange->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

std::size_t data_transfer_on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<DataTransferExchange*>(user);
  const std::size_t length = size * count;
  if (!exchange->temporary) return 0;
  // 8.1-8.3.
  exchange->received += length;
  // Checked before the write, so the file never grows past its declared size. For a size of 10 and
  // chunks of 8 and 4, the second chunk makes 12 and stops the transfer with 8 bytes on disk.
  if (exchange->received > exchange->run->file.size_bytes.value) {
    exchange->failure = std::string(kSizeMismatch);
    return 0;
  }
  const std::string_view chunk(data, length);
  exchange->hasher.update(chunk);
  if (!exchange->temporary->file.write_all(chunk)) {
    exchange->failure = std::string(kNotWritten);
    return 0;
  }
  return length;
}

// A nonzero return makes libcurl abort the transfer, so an abort is noticed even while no data
// arrives.
int data_transfer_on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<const DataTransferExchange*>(user);
  return exchange->run->abort.load() ? 1 : 0;
}

// Steps 3 and 4 (up to the delay) and 5 to 12, on a worker thread. Every
// failure has removed the temporary file before this returns; the lease goes
// with the exchange.
DataTransferOutcome data_transfer_perform(DataTransferRun& run) {
  DataTransferOutcome outcome;
  const auto failed = [&](std::string_view text) {
    outcome.kind = DataTransferOutcome::Kind::failed;
    outcome.error = std::string(text);
    return outcome;
  };
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return failed(kInterrupted);
  DataTransferExchange exchange;
  exchange.run = &run;
  exchange.easy = easy;
  // A download is an idempotent read: libcurl may ask again on a new
  // connection when the kept one ended before any answer.
  run.http->configure(easy, nullptr);
  // These options are set after configure, and the last value set for an option is the one libcurl
  // uses.
  curl_easy_setopt(easy, CURLOPT_URL, run.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, data_transfer_on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, data_transfer_on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // Without this libcurl never calls the progress function, and an abort would go unnoticed.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, data_transfer_on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  // Blocks until the transfer ends. The callbacks run inside this call on the same thread, so the
  // exchange can live on the stack without a lock.
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);

  // Refusal and recorded failure are looked at before `code`, because both also show up there as a
  // plain callback error.
  if (exchange.refused) {
    outcome.kind = DataTransferOutcome::Kind::refused;
    outcome.status = exchange.status;
    outcome.headers = std::move(exchange.headers);
    return outcome;
  }
  if (exchange.failure) {
    exchange.drop_temporary();
    return failed(*exchange.failure);
  }
  // Covers network errors and aborts. An empty 2xx body gets past this, since the temporary file
  // is created at the head and not at the first byte.
  if (code != CURLE_OK || !exchange.head_done || !exchange.temporary) {
    exchange.drop_temporary();
    return failed(kInterrupted);
  }
  // 9.
  if (exchange.received != run.file.size_bytes.value || exchange.hasher.finish_hex() != run.file.sha256) {
    exchange.drop_temporary();
    return failed(kCheckFailed);
  }
  // 10-12.
  if (!exchange.temporary->file.sync()) {
    exchange.drop_temporary();
    return failed(kNotSaved);
  }
  exchange.temporary->file.close();
  std::error_code ec;
  fs::create_directories(exchange.object.parent_path(), ec);
  // The error from create_directories is not read: if the directory is missing, this rename fails
  // and reports kNotSaved.
  if (!platform::rename_replacing(exchange.temporary->path, exchange.object)) {
    exchange.drop_temporary();
    return failed(kNotSaved);
  }
  exchange.temporary.reset();
  (void)platform::sync_directory(exchange.object.parent_path());
  outcome.kind = DataTransferOutcome::Kind::done;
  return outcome;
}

bool data_transfer_is_abort(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace

// Tells a rate limit from an expired link. A 429 always gives a delay, the default one if the
// header is missing; a 503 gives one only with the header; any other status, such as 403, gives
// none.
std::optional<std::uint64_t> retry_after_delay(unsigned status, const Headers& headers) {
  if (status != 429 && status != 503) return std::nullopt;
  const auto found = std::find_if(headers.begin(), headers.end(),
                                  [](const auto& header) { return data_transfer_same_name(header.first, "Retry-After"); });
  if (found == headers.end()) {
    if (status == 503) return std::nullopt;
    return kDefaultRetrySeconds;
  }
  return data_transfer_seconds(found->second);
}

asio::awaitable<TextResult<>> transfer_object(base::WorkerPool& pool, fs::path root, std::string address,
                                              TransferClient client, DataFile file) {
  // 1-2.
  auto url = base::parse_url(address);
  if (!url) co_return std::unexpected(std::string(kBadAddress));
  if (!data_store::object_url_allowed(*url, file.sha256, client.hosts)) co_return std::unexpected(std::string(kBadSource));
  if (!client.http) co_return std::unexpected(std::string(account_http::kTransferClientFailed));

  // 3-12 on a worker thread.
  auto run = std::make_shared<DataTransferRun>();
  run->root = std::move(root);
  run->url = url->href();
  run->file = file;
  run->http = client.http;
  auto [sender, receiver] = base::make_oneshot<DataTransferOutcome>();
  // Task and worker share ownership of the run, so neither depends on the other's lifetime.
  auto work = [run, sender = std::move(sender)]() mutable { sender.send(data_transfer_perform(*run)); };
  asio::post(pool.executor(), std::move(work));

  std::optional<DataTransferOutcome> outcome;
  bool aborted = false;
  try {
    auto got = co_await receiver.recv();
    if (got) outcome = std::move(*got);
  } catch (const boost::system::system_error& error) {
    if (!data_transfer_is_abort(error)) throw;
    aborted = true;
  }
  // Handled outside the catch block because co_await isn't allowed inside a handler.
  if (aborted) {
    // The task ends only once the worker has stopped and cleaned up.
    run->abort.store(true);
    const auto ignore_cancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
    // Without this reset the cancelled state would make the next co_await throw at once, before
    // the worker has let go of its files.
    co_await asio::this_coro::reset_cancellation_state(ignore_cancellation);
    (void)co_await receiver.recv();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!outcome) co_return std::unexpected(std::string(kInterrupted));  // the pool stopped
  switch (outcome->kind) {
    case DataTransferOutcome::Kind::done: co_return TextResult<>{};
    case DataTransferOutcome::Kind::failed: co_return std::unexpected(std::move(outcome->error));
    case DataTransferOutcome::Kind::refused: break;
  }
  // 4.
  const auto delay = retry_after_delay(outcome->status, outcome->headers);
  if (!delay) co_return std::unexpected(std::string(kLinkExpired));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The server's delay is capped: if it asks for 300 seconds and longest_wait is 60, the wait is
  // 60. The timer holds no worker thread, and after it the call still fails with kRateLimited; it
  // doesn't try again itself.
  timer.expires_after(std::min<std::chrono::seconds>(std::chrono::seconds(*delay), client.longest_wait));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::unexpected(std::string(kRateLimited));
}

}  // namespace kestrova::runtime::data_transfer
