/*
 * Sends one JSON body as an authorized POST to the account service and holds the calling thread
 * until there is a parsed JSON reply or an error. Two libcurl callbacks note in a shared Transfer
 * how far the reply got. Those flags are read before the curl code and the HTTP status, and
 * together they decide which error the caller sees. The client method at the end passes on only
 * the error's message.
 */
#include "kestrova/runtime/account/web_search_request.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/platform/curl_single_send.hpp"
#include "kestrova/runtime/account/account_http.hpp"

namespace kestrova::runtime::web_search {

namespace {

using account::AccountError;

// Both callbacks reach it through their user pointer. It lives on the stack of request_blocking,
// which cleans up the easy handle before returning.
struct Transfer {
  CURL* easy = nullptr;
  bool head_done = false;
  std::string body;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (!transfer->head_done && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer such as 100 ends with a blank line too, so that line alone does not prove
    // the final head has arrived.
    if (code >= 200 || code < 100) transfer->head_done = true;
  }
  return length;
}

// The limit holds for every status: an error reply is bounded too.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // A body of exactly kReplyLimit bytes still passes. Returning 0 for a chunk makes libcurl stop
  // with a write error, and too_large tells that case from a broken connection.
  if (transfer->body.size() + length > kReplyLimit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

AccountError local(std::string_view text) { return AccountError::local(std::string(text)); }

// One value, with nothing but white space after it.
std::optional<nlohmann::json> parse_one(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

account::AccountResult<nlohmann::json> request_blocking(const account::AccountClient& client, std::string_view path,
                                                        const nlohmann::json& body, const std::atomic<bool>& abort,
                                                        std::chrono::milliseconds total) {
  auto token = client.credentials_blocking();
  if (!token) return std::unexpected(local(kCredentialsUnreadable));
  if (!*token) return std::unexpected(local(kNotSignedIn));
  auto endpoint = client.service();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto url = account_http::resolve(**endpoint, path);
  if (!url) return std::unexpected(local(kAddressInvalid));

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(local(kConnectionLost));
  Transfer transfer;
  transfer.easy = easy;
  std::string authorization = "Authorization: Bearer " + std::string((*token)->view());
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // The list holds its own copy by now; that one is wiped after the transfer.
  base::wipe(authorization);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A name with no value removes the header libcurl would add by itself. Without Expect, a larger
  // body is not held back for a 100 answer.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  // Our writer: a body whose members go in their record's order is a written text inside it.
  const std::string text = base::json::to_string(body);
  // Sent once: a kept connection that ends before any answer is a lost connection.
  platform::SingleSend once;
  (*endpoint)->http->configure(easy, &once);
  curl_easy_setopt(easy, CURLOPT_URL, url->c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // The size goes first, because COPYPOSTFIELDS uses it to know how many bytes to copy.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, text.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Run on a multi handle of its own, so that `abort` is looked at between
  // short waits and a dropped request closes its connection at once.
  CURLM* multi = curl_multi_init();
  // Starts as a failure, so leaving the loop early cannot look like success.
  CURLcode code = CURLE_FAILED_INIT;
  if (multi != nullptr && curl_multi_add_handle(multi, easy) == CURLM_OK) {
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        break;
      }
      // Reached only while the transfer still runs, so a finished reply wins over a late abort.
      // The poll waits at most 20 ms before the next look.
      if (abort.load()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
  // The easy handle uses this list until its cleanup, so it is wiped and freed only now.
  for (curl_slist* entry = headers; entry != nullptr; entry = entry->next) {
    OPENSSL_cleanse(entry->data, std::char_traits<char>::length(entry->data));
  }
  curl_slist_free_all(headers);

  // The order matters: an oversized body also leaves a curl error. A timeout or abort before the
  // head counts as a lost connection, a reply cut off after it as an interrupted transfer.
  if (transfer.too_large) return std::unexpected(local(kTooLarge));
  if (!transfer.head_done) return std::unexpected(local(kConnectionLost));
  if (code != CURLE_OK) return std::unexpected(local(kTransferInterrupted));
  // A 204 with an empty body passes here and then ends as kReplyInvalid. The min keeps the 16-bit
  // cast from wrapping: 65536 would become 0.
  if (status < 200 || status > 299) {
    return std::unexpected(
        account_http::error_text(static_cast<std::uint16_t>(std::min(status, 65535L)), transfer.body));
  }
  auto value = parse_one(transfer.body);
  if (!value) return std::unexpected(local(kReplyInvalid));
  return std::move(*value);
}

}  // namespace kestrova::runtime::web_search

namespace kestrova::runtime::account {

std::expected<nlohmann::json, std::string> AccountClient::search_request_blocking(
    std::string_view path, const nlohmann::json& body, const std::atomic<bool>& abort) const {
  auto reply = web_search::request_blocking(*this, path, body, abort);
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return std::move(*reply);
}

}  // namespace kestrova::runtime::account
