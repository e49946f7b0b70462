#pragma once

// The studio's page server: a small HTTP server on 127.0.0.1 that serves the
// built research page of a build to the studio view of the window, inside a
// sandboxed frame. One route, "/{token}/{build}/{channel}?parent=<origin>",
// for GET and HEAD; the page is assembled on every request from the build's
// bundle (its script and style sheet, checked against the build's digest
// list when the bundle is loaded) and carries a small loader script that
// tells the window when the page has painted.
//
// The Asio and Beast parts stay in studio_server.cpp: this header declares
// the page assembly, the page table and the server's handle only.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kFrontEndInvalid = "研究前端产物无效，请重新构建";
inline constexpr std::string_view kBuildCheckFailed = "研究构建校验失败，原文件已保留";

// The origins from which the window's studio view may embed a page, in this
// order: the origin of the application's own pages as the window reports it
// (its custom scheme), then the front end's development server.
inline constexpr std::string_view kAppPageOrigin = "kestrova://app";
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:1420";
inline constexpr std::string_view kFrontEndOrigins[] = {kAppPageOrigin, kDevelopmentOrigin};

// One build's page: its script and style sheet as read from the build
// folder, and the script's digest for the page's content-security policy.
// Never changed once built; shared between the page table and the requests
// that serve it.
struct PageBundle {
  std::string script;       // research.js
  std::string style;        // research.css
  std::string script_hash;  // "sha256-" and the base64 SHA-256 of `script`
};

// The builds a server may serve: build name -> bundle, behind a
// reader-writer lock held for one lookup or one change only. Shared by
// reference between the server, the studio's start and its watch.
class PageTable {
 public:
  // The bundle of `build`, or null.
  std::shared_ptr<const PageBundle> find(std::string_view build) const {
    std::shared_lock lock(mutex_);
    auto found = pages_.find(build);
    return found == pages_.end() ? nullptr : found->second;
  }
  // Puts `bundle` under `build`, dropping the entry it replaces.
  void insert(std::string build, std::shared_ptr<const PageBundle> bundle) {
    std::shared_ptr<const PageBundle> replaced;  // released outside the lock
    std::unique_lock lock(mutex_);
    auto& slot = pages_[std::move(build)];
    replaced = std::exchange(slot, std::move(bundle));
  }
  // Takes every entry out: from then on every request is answered 404.
  void clear() {
    std::map<std::string, std::shared_ptr<const PageBundle>, std::less<>> taken;
    std::unique_lock lock(mutex_);
    taken.swap(pages_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const PageBundle>, std::less<>> pages_;
};

// What every request of one server sees.
struct StudioServerState {
  std::string token;  // the route token, a lower-case hyphenated version-4 UUID
  std::string host;   // "127.0.0.1:<port>", the only Host header answered
  std::shared_ptr<PageTable> pages;
};

// A request's header fields as received, name and value, in their order.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer of the page handler: its status, its header fields in the order
// they go out (framing fields such as content-length are the HTTP layer's),
// and its body.
struct PageResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

namespace studio_server {

// The loader script every page carries before the research script, and the
// base64 SHA-256 digest of its bytes.
std::string_view loader_script();
const std::string& loader_digest();

// The value of the response's "content-security-policy" field.
std::string frame_policy();

// The answer to one request of the route, its path segments and its
// `parent` value decoded: 404 with an empty body unless the token and the
// Host header are this server's, the channel is a UUID in one of its text
// forms, `parent` is one of kFrontEndOrigins and the build is in the page
// table; else 200 with the page.
PageResponse serve_page(const StudioServerState& state, std::string_view token, std::string_view build,
                        std::string_view channel, std::string_view parent, const RequestHeaders& headers);

// The page of `bundle` for one frame: the channel and parent texts go into
// the attributes of both script elements as they are (the handler has
// checked them).
std::string render_page(const PageBundle& bundle, std::string_view channel, std::string_view parent);

// The bundle of the build folder `folder`: research.js and research.css,
// read and checked (kFrontEndInvalid), without the digest list. Blocking.
core::TextResult<PageBundle> read_page_assets(const std::filesystem::path& folder);

// The bundle of `folder`, its two files checked against the digests of its
// "build.json" (kBuildCheckFailed). Blocking.
core::TextResult<std::shared_ptr<const PageBundle>> load_page_bundle(const std::filesystem::path& folder);

struct ServerOptions {
  // After a stop, how long a request in progress may take before its
  // connection is closed all the same.
  std::chrono::milliseconds grace{5'000};
};

// A running server. Stop it with stop(); dropping the handle starts the
// same shutdown without waiting for it.
class StudioServerHandle {
 public:
  StudioServerHandle(StudioServerHandle&&) noexcept;
  StudioServerHandle& operator=(StudioServerHandle&&) noexcept;
  ~StudioServerHandle();

  // "http://127.0.0.1:<port>/<token>"
  const std::string& url() const;
  const std::string& token() const;
  const std::string& host() const;

  // Starts the shutdown (the listener closes, idle connections close at
  // once, a request in progress finishes, what is left after the grace is
  // closed) and completes when the serving task has ended. A second call
  // completes at once.
  base::Awaitable<void> stop();

  struct Impl;
  explicit StudioServerHandle(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds a listener on 127.0.0.1 with a port the system chooses, makes a new
// route token and serves `pages` on `executor` until stopped. Fails with
// the system's text when the listener cannot be bound or its address read.
core::TextResult<StudioServerHandle> start(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<PageTable> pages, ServerOptions options = {});

}  // namespace studio_server

}  // namespace kestrova::desktop::studio
