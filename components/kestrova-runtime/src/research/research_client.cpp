/*
 * Posts one JSON operation with a bearer token and turns the reply into a value or an error text;
 * apart from that, it passes the first line read from a descriptor to a thread that waits for it.
 * Each *_on_thread function runs its send function on a new thread and blocks until that ends.
 * Both send functions go through research_exchange for the transfer and research_document for the
 * parse. The curl callbacks report to research_exchange through a ResearchExchange on its stack,
 * which decides how a failed transfer is worded.
 */
#include "kestrova/runtime/research/research_client.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <unistd.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_object.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/curl_sockets.hpp"

namespace kestrova::runtime::research_service {

using Clock = std::chrono::steady_clock;

// The first line wins: a later send finds line_ set and is dropped. The lock is released before
// the notify, so a woken receiver does not run straight into a held mutex.
void StartupChannel::send(StartupLine line) {
  {
    std::lock_guard lock(mutex_);
    if (line_) return;
    line_ = std::move(line);
  }
  ready_.notify_all();
}

std::optional<StartupLine> StartupChannel::receive_for(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers a line sent before the wait began as well as spurious wakeups, so nullopt
  // means the limit passed with nothing sent.
  if (!ready_.wait_for(lock, limit, [&] { return line_.has_value(); })) return std::nullopt;
  // line_ stays engaged after the move: later sends are still dropped, and a second receive would
  // return at once with a moved-from line. Receive once per channel.
  return std::move(*line_);
}

namespace {

bool research_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past the view.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 AF decodes to 0x2F, which
    // fits in one byte, so it fails; ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Returns the text up to and including the first newline. Bytes that arrive after it in the same
// read are discarded, and end of input without a newline gives what came so far, possibly an empty
// string.
StartupLine research_read_line(int fd) {
  std::string text;
  char buffer[kStartupBuffer];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    auto feed = piece.find('\n');
    if (feed != std::string_view::npos) {
      text.append(piece.substr(0, feed + 1));
      break;
    }
    text.append(piece);
  }
  // Checked on the joined text, not per read, because a character may be split between two reads.
  if (!research_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8));
  return text;
}

// State shared by the three curl callbacks and research_exchange. curl keeps only a pointer to it,
// so it must outlive curl_easy_perform.
struct ResearchExchange {
  Clock::time_point deadline;
  bool head_done = false;
  bool timed_out = false;
  std::string body;
};

// libcurl calls this once per header line, terminator included. Returning anything but the full
// byte count, here or in the body callback, would abort the transfer.
std::size_t research_on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<ResearchExchange*>(user);
  std::string_view line(data, size * count);
  // The blank line after the headers of a final (not 1xx) reply.
  if (line == "\r\n" || line == "\n") exchange->head_done = true;
  // A new status line starts another head. With a 100 reply before a 200, head_done goes true at
  // the first blank line, false at the second status line and true again at its blank line.
  if (line.starts_with("HTTP/")) exchange->head_done = false;
  return size * count;
}

std::size_t research_on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<ResearchExchange*>(user)->body.append(data, size * count);
  return size * count;
}

// One limit for the whole exchange, from the connection to the body's last
// byte: a reply whose head came in time must still end by the deadline.
int research_on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<ResearchExchange*>(user);
  if (Clock::now() < exchange->deadline) return 0;
  // A nonzero return makes curl report an aborted callback rather than a timeout, so the flag
  // keeps the real cause for research_exchange.
  exchange->timed_out = true;
  return 1;
}

std::once_flag research_curl_once;

}  // namespace

// Takes over the descriptor and closes it whatever the read gave. The channel is locked only after
// the blocking read, so this thread does not keep it alive meanwhile; if the receiver is gone, the
// line is dropped.
void read_startup_line(int fd, std::weak_ptr<StartupChannel> channel) {
  StartupLine line = research_read_line(fd);
  ::close(fd);
  if (auto receiver = channel.lock()) receiver->send(std::move(line));
}

// Detached because the read can block for as long as the writer stays silent.
void start_startup_reader(int fd, std::weak_ptr<StartupChannel> channel) {
  std::thread(read_startup_line, fd, std::move(channel)).detach();
}

// An unlisted status gives an empty phrase, which research_exchange leaves out together with its
// space: 599 is shown as "(599)", 404 as "(404 Not Found)".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// The exchange up to the reply's body text, checked for its status and a
// complete transfer.
TextResult<std::string> research_exchange(std::string address, std::string token, const nlohmann::json& body,
                                          OperationLimits limits) {
  // Exchanges may start on several threads at once, and the global setup must be complete before
  // the first handle is made.
  std::call_once(research_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string for_url = " for url (" + address + ")";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string(kBuilderError));
  platform::open_private_sockets(curl);
  ResearchExchange exchange;
  exchange.deadline = Clock::now() + limits.total;
  // Our writer: a request whose members go in their record's order is a written text inside it.
  const std::string payload = base::json::to_string(body);
  curl_slist* headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + token;
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: */*");
  // A name without a value removes the header curl may add by itself for larger bodies, so the
  // body is sent without waiting for a 100 reply.
  headers = curl_slist_append(headers, "Expect:");
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.total).count();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Straight to the address: no configured proxy, none from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Makes a status of 400 or more come back as CURLE_HTTP_RETURNED_ERROR, which the status branch
  // below relies on.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for timeouts, which matters because exchanges run on threads of
  // their own.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // The cast drops fractions: a total of 999 microseconds becomes 0, which curl takes as no
  // timeout. The deadline in the progress callback still applies then.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, research_on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, research_on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // curl calls the progress function only when this is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, research_on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Has to be read before the cleanup below, which destroys the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code == CURLE_HTTP_RETURNED_ERROR && status >= 400 && status <= 599) {
    const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    std::string phrase(reason_phrase(status));
    std::string shown = std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
    return std::unexpected(std::string(kind) + " (" + shown + ")" + for_url);
  }
  if (code != CURLE_OK) {
    // Before the reply's head the request was not sent; after it, its body
    // was not read.
    if (!exchange.head_done) return std::unexpected(std::string(kSendingError) + for_url);
    if (exchange.timed_out || code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string(kDecodingError));
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  return std::move(exchange.body);
}

// The reply parsed, or the decoding failure or its own "error" text.
TextResult<nlohmann::json> research_document(const std::string& text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string(kDecodingError));
  if (document.is_object()) {
    auto error = document.find("error");
    // A string "error" wins even when a "result" stands beside it; an "error" of another type is
    // ignored.
    if (error != document.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  }
  return document;
}

}  // namespace

nlohmann::json operation_body(std::string_view operation, const nlohmann::json& args) {
  return base::json::written_object({{"operation", std::string(operation)}, {"args", args}});
}

// Gives the reply's "result". A reply that is no object, or has no "result", succeeds with a JSON
// null, so callers can't tell it from a null result.
TextResult<nlohmann::json> send_operation(std::string address, std::string token, nlohmann::json body,
                                          OperationLimits limits) {
  auto text = research_exchange(std::move(address), std::move(token), body, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = research_document(*text);
  if (!document) return document;
  if (!document->is_object()) return nlohmann::json(nullptr);
  auto result = document->find("result");
  if (result == document->end()) return nlohmann::json(nullptr);
  return *result;
}

TextResult<std::string> send_operation_text(std::string address, std::string token, nlohmann::json body,
                                            OperationLimits limits) {
  auto text = research_exchange(std::move(address), std::move(token), body, limits);
  if (!text) return text;
  // Parsed only to find a failure; the caller gets the reply's text exactly as received.
  if (auto document = research_document(*text); !document) return std::unexpected(std::move(document.error()));
  return text;
}

namespace {

// Runs one exchange on a thread of its own, with a client of its own; a
// thread that ends by an exception answers kInterrupted.
template <class T, class Send>
TextResult<T> research_on_own_thread(Send send) {
  std::packaged_task<TextResult<T>()> work(std::move(send));
  auto outcome = work.get_future();
  // The task stores an exception from send in the future instead of letting it end the process.
  // After the join the outcome is ready, so get() returns or rethrows at once.
  std::thread(std::move(work)).join();
  try {
    return outcome.get();
  } catch (...) {
    return std::unexpected(std::string(kInterrupted));
  }
}

}  // namespace

TextResult<std::string> execute_text_on_thread(std::string address, std::string token, nlohmann::json body,
                                               OperationLimits limits) {
  return research_on_own_thread<std::string>(
      [address = std::move(address), token = std::move(token), body = std::move(body), limits]() mutable {
        return send_operation_text(std::move(address), std::move(token), std::move(body), limits);
      });
}

TextResult<nlohmann::json> execute_on_thread(std::string address, std::string token, nlohmann::json body,
                                             OperationLimits limits) {
  return research_on_own_thread<nlohmann::json>(
      [address = std::move(address), token = std::move(token), body = std::move(body), limits]() mutable {
        return send_operation(std::move(address), std::move(token), std::move(body), limits);
      });
}

}  // namespace kestrova::runtime::research_service
