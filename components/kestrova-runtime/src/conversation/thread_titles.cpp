/*
 * Asks a language model for a short title of a conversation and stores the result, or stores that
 * there is none. generate_title claims the work in the store and puts a coroutine on the runtime's
 * task list; that coroutine sends the blocking parts (reading the store, the HTTP request, the
 * final store write) to a worker pool and parses the reply itself between them. A failure on the
 * way collapses into "no title", which is still written back so that the claim gets settled. The
 * claim has to come before the task starts, and the closing state is checked again under the
 * list's mutex.
 */
#include "kestrova/runtime/conversation/thread_titles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/titles.hpp"
#include "kestrova/platform/curl_sockets.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"

namespace kestrova::runtime::thread_titles {

using json = nlohmann::json;

namespace title_tasks_detail {

// Atomic because set_title_timeout may write it while a worker reads it for a request. The value
// is read once per request, so a change affects only requests set up afterwards.
std::atomic<std::int64_t> title_timeout_ms{kDefaultTitleTimeout.count()};

// Why a title task stops without a title. Never shown, stored or logged.
struct NoTitle {};

// The error type carries nothing, so callers can only pass a failure on; run_title_task turns it
// into an empty title.
template <class T>
using Step = std::expected<T, NoTitle>;

// One prepared title request: where it goes, its headers and body, and the
// credentials whose values the answer must not repeat.
struct TitleExchange {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  Credentials credentials;
};

// Trailing slashes are dropped before the path is added: a base ending in "/v1//" gives
// "/v1/chat/completions", not a path with empty segments.
std::string endpoint_of(const core::ModelConfig& model) {
  std::string base = model.base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + (model.protocol == core::ModelProtocol::chat_completions ? "/chat/completions" : "/responses");
}

// The run's prompt and the first assistant message of the run.
Step<std::pair<std::string, std::string>> exchange_texts(ProfileRuntime& runtime, const core::Run& run) {
  auto conversation =
      runtime.with_store([&](core::Store& store) { return core::load_conversation(store, run.thread_id); });
  // Only a failed load stops the title. A run without an assistant message goes on with an empty
  // assistant text, so the title then rests on the prompt alone.
  if (!conversation) return std::unexpected(NoTitle{});
  std::string assistant;
  for (const auto& message : conversation->messages) {
    if (message.run_id == run.id && message.role == "assistant") {
      assistant = message.content;
      break;
    }
  }
  return std::pair{run.prompt, std::move(assistant)};
}

std::string compact(const json& value) {
  std::string out;
  base::json::write(out, value);
  return out;
}

// Steps 1 to 5 of the task up to the request itself: the connection, the
// texts, the body and where it goes. Blocking (store, credential store).
Step<TitleExchange> prepare_exchange(ProfileRuntime& runtime, const core::Run& run) {
  auto connection = title_connection(runtime, run);
  if (!connection) return std::unexpected(NoTitle{});
  auto texts = exchange_texts(runtime, run);
  if (!texts) return std::unexpected(NoTitle{});
  TitleExchange exchange;
  exchange.body = compact(request_body(connection->model, texts->first, texts->second));
  exchange.headers.push_back("Content-Type: application/json");
  // Models with any other preset are called at their own address with their own credentials. The
  // hosted preset takes both address and headers from the account, so base_url and the loaded key
  // are not used to send it.
  if (connection->model.preset != "kestrova") {
    exchange.url = endpoint_of(connection->model);
    // The auth flag governs only the bearer header; the extra headers in the credentials are sent
    // either way.
    if (connection->model.auth) {
      exchange.headers.push_back("Authorization: Bearer " + connection->credentials.key);
    }
    for (const auto& [name, value] : connection->credentials.headers) {
      exchange.headers.push_back(name + ": " + value);
    }
  } else {
    // The hosted model service, through the signed-in account; the guest
    // has none, and its title fails without a request.
    auto account = runtime.hosted_account();
    if (!account) return std::unexpected(NoTitle{});
    auto hosted = account->bearer(connection->model.protocol);
    if (!hosted) return std::unexpected(NoTitle{});
    exchange.url = hosted->url;
    for (const auto& [name, value] : hosted->headers) {
      exchange.headers.push_back(name + ": " + value);
    }
    // Made anew for each prepared exchange, so two title requests never share a key.
    exchange.headers.push_back("Idempotency-Key: " + base::new_uuid_v4());
  }
  // Moved last, because the header lines above still read the key and headers from the connection.
  exchange.credentials = std::move(connection->credentials);
  return exchange;
}

struct CurlTransfer {
  std::string body;
  bool too_long = false;
  std::function<bool()> abandoned;
};

// libcurl calls this for each piece of the body. The size test subtracts from the limit instead of
// adding to the length, so it cannot overflow; the stored body never exceeds the limit, so the
// subtraction cannot wrap either. With 10 bytes of room left, a piece of 10 is kept and a piece of
// 11 ends the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > kMaxReplyBytes - transfer.body.size()) {
    transfer.too_long = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.body.append(data, bytes);
  return bytes;
}

int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  // A nonzero result makes libcurl abort, and curl_easy_perform then returns an error. This is how
  // closing the runtime or dropping the task reaches a request that is blocking a worker.
  return transfer.abandoned() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One POST, redirects not followed, the whole exchange within the time
// limit; the body of a 2xx answer. Blocking.
Step<std::string> post_title_request(const TitleExchange& exchange, std::function<bool()> abandoned) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(NoTitle{});
  platform::open_private_sockets(curl.get());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& header : exchange.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    // On failure curl_slist_append returns null and leaves the old list as it was, still owned by
    // the unique_ptr, which frees it on this return.
    if (!appended) return std::unexpected(NoTitle{});
    (void)headers.release();
    // Appending to a non-empty list returns the same head pointer. Ownership is therefore released
    // first; a plain reset would free the list that was just extended.
    headers.reset(appended);
  }
  CurlTransfer transfer{{}, false, std::move(abandoned)};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The request runs on a worker thread, where libcurl's signal-based timeouts must not be used.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads a value of zero as no time limit, so a limit set through set_title_timeout has
  // to be positive to have an effect.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(title_timeout_ms.load()));
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer and does not copy the body, so the exchange must stay alive and
  // unchanged until the transfer ends. The same holds for the header list and the transfer struct.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this line watch_progress would never run and the
  // request could not be abandoned early.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  if (curl_easy_perform(handle) != CURLE_OK || transfer.too_long) return std::unexpected(NoTitle{});
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The body has been collected whatever the status was; here it is dropped unless the answer is a
  // 2xx. As redirects are not followed, a 302 also ends without a title.
  if (status < 200 || status > 299) return std::unexpected(NoTitle{});
  return std::move(transfer.body);
}

// The whole body already read, handed to the reply reader in one piece.
class ReadBody : public ReplyBody {
 public:
  explicit ReadBody(std::string body) : body_(std::move(body)) {}
  // The first call hands over the text and leaves nullopt behind, so the second call reports the
  // end and stops the loop in reply_text. An empty body still counts as one chunk, of length zero.
  base::Awaitable<TextResult<std::optional<std::string>>> next_chunk() override {
    co_return std::exchange(body_, std::nullopt);
  }

 private:
  std::optional<std::string> body_;
};

// Set when the task's frame goes (it finished or was aborted), so that a
// request still running on a worker stops at its next progress call.
struct AbandonOnExit {
  // Shared, because the worker may go on reading the flag after the coroutine frame that set it is
  // gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

// The runtime and run are taken by value so that the coroutine frame owns them across suspensions.
// The worker pool is a plain pointer and must outlive the task.
boost::asio::awaitable<void> run_title_task(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                            base::WorkerPool* workers) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit on_exit{abandoned};
  // Steps 1 to 5 on a worker; the worker owns copies of what it uses.
  // The work is a named local, not a temporary of the co_await expression
  // (which this compiler may destroy twice).
  auto ask = [runtime, run, abandoned]() -> Step<std::pair<std::string, Credentials>> {
        auto exchange = prepare_exchange(*runtime, run);
        if (!exchange) return std::unexpected(exchange.error());
        auto body = post_title_request(*exchange, [runtime, abandoned] {
          return runtime->closing() || abandoned->load();
        });
        if (!body) return std::unexpected(body.error());
        // The credentials travel back with the body because reply_text needs them to redact the
        // answer.
        return std::pair{std::move(*body), std::move(exchange->credentials)};
      };
  auto reply = co_await workers->run_blocking(std::move(ask));
  // Step 6.
  std::optional<std::string> title;
  if (reply) {
    ReadBody body(std::move(reply->first));
    auto text = co_await reply_text(body, reply->second);
    // Two layers are opened here: the outer one is empty on a read or parse error, the inner one
    // when clean_title refused the text. Both leave title empty, and the finish below runs all the
    // same.
    if (text && *text) title = std::move(**text);
  }
  // Steps 7 and 8; an error of the finish is dropped (the start-up repair
  // marks the thread later).
  auto finish = [runtime, thread_id = run.thread_id, title = std::move(title)] {
    (void)runtime->with_store(
        [&](core::Store& store) { return core::finish_title_generation(store, thread_id, title); });
    // Published even when the store call failed, since its result is ignored.
    runtime->publish_revision();
  };
  co_await workers->run_blocking(std::move(finish));
}

}  // namespace title_tasks_detail

void set_title_timeout(std::chrono::milliseconds limit) {
  title_tasks_detail::title_timeout_ms.store(limit.count());
}

// A value that turns reasoning off wins wherever it stands; otherwise the first entry is taken, so
// the list must start with its lowest level. {"low", "none", "high"} gives "none", {"low", "high"}
// gives "low", and an empty list gives no effort.
std::optional<std::string> lowest_effort(const std::vector<std::string>& efforts) {
  if (efforts.empty()) return std::nullopt;
  for (const auto& effort : efforts) {
    if (effort == "disabled" || effort == "none" || effort == "off") return effort;
  }
  return efforts.front();
}

// Both texts are cut separately, so a long prompt cannot push out the answer. They are then
// written as one JSON object and sent as a single string: the model sees the conversation as
// quoted data beside the instruction, not as turns of its own.
json request_body(const core::ModelConfig& model, std::string_view user_text, std::string_view assistant_text) {
  json input = json::object();
  input["assistant"] = std::string(base::truncate_to_scalars(assistant_text, kMaxInputCharacters));
  input["user"] = std::string(base::truncate_to_scalars(user_text, kMaxInputCharacters));
  const std::string input_text = title_tasks_detail::compact(input);
  json body = json::object();
  body["model"] = model.model;
  body["stream"] = false;
  if (model.protocol == core::ModelProtocol::chat_completions) {
    body["messages"] = json::array({json{{"role", "system"}, {"content", std::string(kTitleInstruction)}},
                                    json{{"role", "user"}, {"content", input_text}}});
    body["max_tokens"] = kMaxOutputTokens;
    if (model.default_effort) body["reasoning_effort"] = *model.default_effort;
  } else {
    body["instructions"] = std::string(kTitleInstruction);
    body["input"] = input_text;
    body["store"] = false;
    body["max_output_tokens"] = kMaxOutputTokens;
    if (model.default_effort) body["reasoning"] = json{{"effort", *model.default_effort}};
  }
  // Runs last, on a body that already holds the effort field of its protocol if the model has a
  // default effort.
  model_parameters::effort_parameter(model, body);
  return body;
}

TextResult<TitleConnection> title_connection(ProfileRuntime& runtime, const core::Run& run) {
  auto selection =
      runtime.with_store([&](core::Store& store) { return core::submission_for_run(store.connection(), run.id); });
  if (!selection) return std::unexpected(selection.error().display());
  TitleConnection connection;
  // A run that recorded its own model uses exactly the stored version of it, so later edits to the
  // configuration do not change the title request. Runs with no recorded submission, or with the
  // environment model, fall through to the startup entry.
  if (*selection && (*selection)->config_id != models::kEnvironmentId) {
    auto stored = runtime.with_store([&](core::Store& store) {
      return core::model_catalog::load_model_version(store, (*selection)->config_id, (*selection)->version);
    });
    if (!stored) return std::unexpected(stored.error().display());
    connection.model = std::move(stored->config);
  } else {
    auto listed = models::list_model_configs(runtime);
    if (!listed) return std::unexpected(listed.error());
    auto entry = std::find_if(listed->begin(), listed->end(),
                              [](const ModelListEntry& e) { return e.id == models::kEnvironmentId; });
    if (entry == listed->end()) return std::unexpected(std::string("没有可用于摘要标题的启动模型"));
    connection.model = entry->config();
  }
  // Replaces the configured default, so request_body sends the cheapest level. A model without
  // levels ends up with no default, and its request then carries no effort field from there.
  connection.model.default_effort = lowest_effort(connection.model.efforts);
  if (connection.model.id != models::kEnvironmentId) {
    auto text = models::load_model_with_key(runtime, connection.model, std::nullopt);
    if (!text) return std::unexpected(text.error());
    connection.credentials = model_credentials::decode(*text);
    // Has to follow the decode, which reads the same text.
    base::wipe(*text);
  } else {
    const auto& startup = runtime.config().startup_model;
    if (!startup || startup->api_key.empty()) return std::unexpected(std::string("启动模型没有 API Key"));
    connection.credentials = Credentials(startup->api_key, {});
  }
  return connection;
}

// Returns without waiting for the title. The store's claim decides who goes on: a caller whose
// claim fails or is not granted stops here, which keeps a second call for the same run from
// starting a second request.
void generate_title(const std::shared_ptr<ProfileRuntime>& runtime, const core::Run& run) {
  if (runtime->closing()) return;
  // Without a launch context nothing could run the task; the title stays
  // pending for a later run.
  auto context = runtime->launch_context();
  if (!context || !context->workers) return;
  auto claimed = runtime->with_store([&](core::Store& store) { return core::claim_title_generation(store, run.id); });
  if (!claimed || !*claimed) return;
  bool failed_now = false;
  {
    // Lock order: the title task list, then the store.
    std::lock_guard list(runtime->slots().title_mutex);
    // Closing may have begun since the first check. The title is already claimed by now, so
    // instead of starting a task it is finished with no title, or it would stay claimed.
    if (runtime->closing()) {
      (void)runtime->with_store(
          [&](core::Store& store) { return core::finish_title_generation(store, run.thread_id, std::nullopt); });
      failed_now = true;
    } else {
      auto& tasks = runtime->slots().title_tasks;
      // Finished tasks are cleared whenever a new one is added, which keeps the list from growing
      // with every title.
      std::erase_if(tasks, [](const RuntimeTask& task) { return task.is_finished(); });
      tasks.push_back(make_runtime_task(base::spawn_task(
          context->executor, title_tasks_detail::run_title_task(runtime, run, context->workers))));
    }
  }
  // Done after the mutex is released, so the list is not locked while the revision is published.
  if (failed_now) runtime->publish_revision();
}

// ---- the title text and the reply reading -----------------------------------

namespace {

constexpr std::string_view kTitleQuotes[] = {"\"", "\u201C", "\u201D"};

// Repeats until a full pass removes nothing, because quotes can be nested in an order one pass
// misses. For “"Plan"” the first pass removes the curly pair, and only the second finds the
// straight one. Each step removes a whole quote, three bytes for a curly one, so the view never
// starts or ends inside a character.
std::string_view titles_strip_quotes(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view quote : kTitleQuotes) {
      if (text.starts_with(quote)) {
        text.remove_prefix(quote.size());
        changed = true;
      }
      if (text.size() >= quote.size() && text.ends_with(quote)) {
        text.remove_suffix(quote.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> clean_title(std::string_view answer) {
  std::string_view text = titles_strip_quotes(base::trim_white_space(answer));
  // An answer made only of quotes is empty by now and is refused here. An answer that is too long
  // is refused as well, not shortened.
  if (text.empty() || !base::is_valid_utf8(text) || base::count_scalars(text) > kMaxTitleCharacters) {
    return std::nullopt;
  }
  for (std::string_view rest = text; !rest.empty();) {
    auto decoded = base::decode_scalar(rest);
    if (!decoded) return std::nullopt;
    const char32_t c = decoded->scalar;
    // Covers the control characters below space, DEL and the range up to 0x9F. A line break is
    // among them, so an answer of several lines gives no title.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    // These characters refuse the whole answer wherever they stand; "# Plan" is not trimmed to
    // "Plan".
    if (c == U'#' || c == U'[' || c == U']' || c == U'`') return std::nullopt;
    rest.remove_prefix(decoded->length);
  }
  return std::string(text);
}

// Looks for the Chat Completions shape first and returns its content even when that is an empty
// string; otherwise it tries the Responses shape. Unexpected types are skipped rather than thrown
// on, and a body that fits neither shape gives an empty text, which clean_title refuses.
std::string reply_body_text(const json& body) {
  // Chat Completions: the first choice's message content.
  if (body.is_object()) {
    if (auto choices = body.find("choices"); choices != body.end() && choices->is_array() && !choices->empty()) {
      const json& first = choices->front();
      if (first.is_object()) {
        if (auto message = first.find("message"); message != first.end() && message->is_object()) {
          if (auto content = message->find("content"); content != message->end() && content->is_string()) {
            return content->get<std::string>();
          }
        }
      }
    }
  }
  // Responses: every text part of every message item, joined.
  std::string text;
  if (!body.is_object()) return text;
  auto output = body.find("output");
  if (output == body.end() || !output->is_array()) return text;
  for (const json& item : *output) {
    // The default is a JSON null, so an item without a type, or with one that is not a string,
    // simply compares unequal and is skipped.
    if (!item.is_object() || item.value("type", json()) != "message") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const json& part : *content) {
      if (!part.is_object()) continue;
      if (auto part_text = part.find("text"); part_text != part.end() && part_text->is_string()) {
        // Joined without a separator: "Trip " and "plan" give "Trip plan".
        text += part_text->get_ref<const std::string&>();
      }
    }
  }
  return text;
}

boost::asio::awaitable<TextResult<std::optional<std::string>>> reply_text(ReplyBody& body,
                                                                         const Credentials& secrets) {
  std::string buffer;
  while (true) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return std::unexpected(std::string(kReplyUnreadable));
    if (!*chunk) break;
    // The limit is checked again for the whole buffer, so it holds for any ReplyBody, whatever the
    // size of its chunks.
    if ((*chunk)->size() > kMaxReplyBytes - buffer.size()) co_return std::unexpected(std::string(kReplyTooLong));
    buffer += **chunk;
  }
  auto parsed = base::json::read<json>(buffer);
  if (!parsed) co_return std::unexpected(std::string(kReplyInvalid));
  // Redaction comes before clean_title, so the length and character rules are applied to the text
  // that would really be stored.
  const std::string text = redact_known_values(secrets, reply_body_text(*parsed));
  co_return clean_title(text);
}

std::string login_required_text() { return std::string(kLoginRequired); }

}  // namespace kestrova::runtime::thread_titles
