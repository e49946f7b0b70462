/*
 * Opens a validated web link in the application registered for its scheme, or saves it to a file
 * picked in a dialog. Both command handlers check the link first, then hand the blocking part to a
 * worker. A download is a loop of single requests: curl feeds the body to a callback, which
 * settles on the first bytes whether this is a redirect, an error status or a body to keep, and
 * the loop acts on that verdict. The verdict lives in a WebHop made anew per request, while the
 * deadline and the temporary file belong to the whole chain.
 */
#include "files/web_links.hpp"

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "commands/frame_answers.hpp"
#include "input/file_save.hpp"
#include "input/launcher.hpp"
#include "input/open_with.hpp"
#include "kestrova/platform/curl_sockets.hpp"
#include "kestrova/platform/desktop_open.hpp"
#include "kestrova/platform/files.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::web_links {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// What one response turned out to be, decided when its headers are complete.
enum class WebReply { undecided, redirect, failure_status, saving, failed };

// Links one request to the curl callback, which receives it as a bare pointer. Its pointers borrow
// locals and arguments of download, so a hop must not outlive that call.
struct WebHop {
  CURL* curl = nullptr;
  const fs::path* target = nullptr;
  const DownloadLimits* limits = nullptr;
  std::uint64_t* received = nullptr;
  std::optional<file_save::TemporaryFile>* temporary = nullptr;
  WebReply reply = WebReply::undecided;
  std::string redirect;
  std::string failure;  // set with WebReply::failed
};

// Does nothing when no temporary was created, so failure paths can call it without checking first.
void web_discard(std::optional<file_save::TemporaryFile>& temporary) {
  if (!temporary) return;
  temporary->file.close();
  (void)platform::remove_entry(temporary->path);
  temporary.reset();
}

// Decides the reply from the status and the redirect target, creating the
// temporary file for a body that is saved.
void web_decide(WebHop& hop) {
  long status = 0;
  curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
  // Stays null when the response names no redirect target. curl has already resolved a relative
  // Location, so validate_link gets an absolute URL.
  char* location = nullptr;
  curl_easy_getinfo(hop.curl, CURLINFO_REDIRECT_URL, &location);
  if (status >= 300 && status < 400 && location != nullptr && *location != '\0') {
    hop.reply = WebReply::redirect;
    hop.redirect = location;
    return;
  }
  if (status >= 400 && status < 600) {
    hop.reply = WebReply::failure_status;
    return;
  }
  const fs::path folder = hop.target->parent_path();
  // A bare file name such as "a.html" has no parent path and is refused before any file is
  // created.
  if (folder.empty()) {
    hop.reply = WebReply::failed;
    hop.failure = std::string(kTargetInvalid);
    return;
  }
  auto created = file_save::create_temporary(folder);
  if (!created) {
    hop.reply = WebReply::failed;
    hop.failure = std::string(kTemporaryFailed);
    return;
  }
  hop.temporary->emplace(std::move(*created));
  hop.reply = WebReply::saving;
}

// Returning CURL_WRITEFUNC_ERROR stops the transfer, so the bodies of redirects and error pages
// are not read to their end. curl then reports a write error, which is why download looks at the
// reply before the curl code.
std::size_t web_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<WebHop*>(user);
  const std::size_t length = size * count;
  if (hop.reply == WebReply::undecided) web_decide(hop);
  if (hop.reply != WebReply::saving) return CURL_WRITEFUNC_ERROR;
  *hop.received += length;
  // Counting comes before writing, so the piece that crosses the limit never reaches the file.
  // With the default limit a body of exactly 104857600 bytes passes and one byte more fails.
  if (*hop.received > hop.limits->max_bytes) {
    hop.reply = WebReply::failed;
    hop.failure = std::string(kTooLarge);
    return CURL_WRITEFUNC_ERROR;
  }
  if (!(*hop.temporary)->file.write_all(std::string_view(data, length))) {
    hop.reply = WebReply::failed;
    hop.failure = std::string(kWriteFailed);
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

struct WebCurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// "/docs/a.pdf" gives "a.pdf", while "/docs/" gives an empty string, which proposed_name replaces.
std::string web_last_segment(const base::Url& link) {
  if (link.opaque_path) return {};
  const auto slash = link.path.rfind('/');
  return slash == std::string::npos ? link.path : link.path.substr(slash + 1);
}

base::Awaitable<shell::CommandAnswer> web_open_command(shell::CommandCall& call) {
  auto url = call.text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto link = validate_link(*url);
  if (!link) co_return commands::frame::failure(std::move(link.error()));
  window::AppHandle* app = &call.app();
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [app, href = link->href(), scheme = link->scheme](auto&) -> shell::CommandAnswer {
    // The browser: the application that handles the link's scheme.
    const auto search = input::launcher::program_search(*app);
    // An https link is looked up as "x-scheme-handler/https". If either this lookup or the one for
    // the program finds nothing, the answer is the same failure.
    auto id = input::open_with::default_application("x-scheme-handler/" + scheme, search);
    std::optional<fs::path> program;
    if (id) program = input::open_with::desktop_entry_program(*id, search);
    if (!program) return commands::frame::failure(std::string(input::open_with::kNoApplicationForLink));
    auto started = platform::desktop_open::spawn_detached(*program, {href});
    if (!started) return commands::frame::failure(std::string(input::open_with::kProgramNotStarted));
    return nlohmann::json(nullptr);
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> web_save_command(shell::CommandCall& call) {
  auto url = call.text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto link = validate_link(*url);
  if (!link) co_return commands::frame::failure(std::move(link.error()));
  window::AppHandle* app = &call.app();
  DownloadLimits limits;
  if (auto injected = app->state<DownloadLimits>()) limits = *injected;
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [app, link = std::move(*link), limits](auto&) -> shell::CommandAnswer {
    auto chosen = app->dialogs().save_file(std::string(kSaveTitle), proposed_name(link));
    if (!chosen) return commands::frame::failure(std::move(chosen.error()));
    // The outer result carries a dialog error, the inner one the choice. No choice is answered
    // with false rather than a failure.
    if (!*chosen) return nlohmann::json(false);
    if (!(*chosen)->is_absolute()) return commands::frame::failure(std::string(kNotLocal));
    return commands::frame::answer(download(link, **chosen, limits));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

std::expected<base::Url, std::string> validate_link(std::string_view text) {
  auto link = base::parse_url(text);
  if (!link) return std::unexpected(std::string(kMalformed));
  // The host is tested for presence before it is dereferenced. A mailto link parses but stops
  // here, so it gets a different message from text that is no URL at all.
  if ((link->scheme != "http" && link->scheme != "https") || !link->host || link->host->empty() ||
      !link->username.empty() || !link->password.empty()) {
    return std::unexpected(std::string(kNotPlainHttp));
  }
  return std::move(*link);
}

std::string proposed_name(const base::Url& link) {
  std::string name = web_last_segment(link);
  return name.empty() ? std::string("download.html") : name;
}

std::expected<void, std::string> redirect_policy(const base::Url& target, unsigned requested,
                                                 const DownloadLimits& limits) {
  (void)target;
  // With the default of 9, the redirect answered by request 9 is followed and the one answered by
  // request 10 is refused, so a chain has at most ten requests.
  if (requested > limits.max_redirects) return std::unexpected(std::string(kRedirectRefused));
  return {};
}

std::expected<bool, std::string> download(const base::Url& link, const fs::path& target, const DownloadLimits& limits) {
  // Runs once per process, on the first download. If it fails, the stored false makes every later
  // download fail too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, WebCurlDeleter> curl(initialised ? curl_easy_init() : nullptr);
  if (!curl) return std::unexpected(std::string(kClientFailed));
  const auto deadline = Clock::now() + limits.total;
  std::uint64_t received = 0;
  std::optional<file_save::TemporaryFile> temporary;
  std::string href = link.href();
  for (unsigned requested = 1;; ++requested) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline covers the whole chain, so each request gets only what its predecessors left.
    // Zero must not reach curl, which takes a timeout of 0 as no timeout.
    if (left.count() <= 0) return std::unexpected(std::string(kRequestFailed));
    WebHop hop{curl.get(), &target, &limits, &received, &temporary, WebReply::undecided, {}, {}};
    // The reset wipes the options of the previous request, including the pointer to its finished
    // hop, so everything below has to be set again after it.
    curl_easy_reset(curl.get());
    platform::open_private_sockets(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, href.c_str());
    // The loop follows redirects itself, so that validate_link and redirect_policy see each target
    // before it is requested.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, since this runs on a worker thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, web_write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &hop);
    const CURLcode code = curl_easy_perform(curl.get());
    // A response without a body never reaches web_write, so it is decided here. An empty success
    // is thereby saved as an empty file.
    if (code == CURLE_OK && hop.reply == WebReply::undecided) web_decide(hop);
    switch (hop.reply) {
      case WebReply::redirect: {
        auto next = validate_link(hop.redirect);
        if (!next || !redirect_policy(*next, requested, limits)) return std::unexpected(std::string(kRequestFailed));
        href = next->href();
        continue;
      }
      case WebReply::failure_status:
        return std::unexpected(std::string(kFailureStatus));
      case WebReply::failed:
        // The temporary may be absent here, as when its creation was what failed.
        web_discard(temporary);
        return std::unexpected(std::move(hop.failure));
      case WebReply::saving:
        if (code != CURLE_OK) {
          web_discard(temporary);
          return std::unexpected(std::string(kBodyInterrupted));
        }
        {
          // commit takes over the temporary and removes it if it fails; the reset only drops the
          // emptied holder.
          auto committed = file_save::commit(std::move(*temporary), target);
          temporary.reset();
          if (!committed) return std::unexpected(std::move(committed.error()));
        }
        return true;
      // The transfer failed before any body arrived, so there is no temporary to remove.
      case WebReply::undecided:
        return std::unexpected(std::string(kRequestFailed));
    }
  }
}

void register_web_link_commands(shell::CommandRegistry& registry) {
  registry.add_async("link_open_web", web_open_command);
  registry.add_async("link_save_web", web_save_command);
}

}  // namespace kestrova::desktop::web_links
