#include "files/clipboard_files.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "commands/frame_answers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/conversation/attachments.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "window/clipboard.hpp"

namespace kestrova::desktop::clipboard_files {

namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::expected<std::vector<std::string>, std::string>;

// One read of the process at a time. A plain mutex: a read that ends by an
// exception lets it go like any other, so pasting never stays disabled.
std::mutex clipboard_read_mutex;

int clipboard_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lines of `data` without their line ends ("\r\n" or "\n").
std::vector<std::string_view> clipboard_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return lines;
}

// The path of a local file URI ("file:///p" or "file://localhost/p"),
// percent-decoded; none for any other URI; an empty text for an empty path;
// kBadEncoding when the bytes are not UTF-8 text or hold a zero byte.
std::optional<std::expected<std::string, std::string>> clipboard_file_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || base::to_lower_full(uri.substr(0, scheme.size())) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  const std::size_t slash = uri.find('/');
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && base::to_lower_full(host) != "localhost") return std::nullopt;
  if (slash == std::string_view::npos) return std::expected<std::string, std::string>(std::string());
  std::string_view encoded = uri.substr(slash);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = clipboard_hex(encoded[i + 1]);
      const int low = clipboard_hex(encoded[i + 2]);
      if (high < 0 || low < 0) return std::unexpected(std::string(kBadEncoding));
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (encoded[i] == '%') {
      return std::unexpected(std::string(kBadEncoding));
    } else {
      path.push_back(encoded[i]);
    }
  }
  if (!base::is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kBadEncoding));
  }
  return std::expected<std::string, std::string>(std::move(path));
}

// The target to read: the file manager's own list first.
std::optional<std::string> clipboard_file_target(const std::vector<std::string>& targets) {
  for (std::string_view wanted : {window::kGnomeCopiedFiles, window::kUriList}) {
    if (std::find(targets.begin(), targets.end(), wanted) != targets.end()) return std::string(wanted);
  }
  return std::nullopt;
}

std::chrono::milliseconds clipboard_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Paths parse_file_list(std::string_view target, std::string_view data) {
  std::vector<std::string_view> lines = clipboard_lines(data);
  // The file manager's list begins with its action ("copy" or "cut").
  if (target == window::kGnomeCopiedFiles && !lines.empty()) lines.erase(lines.begin());
  std::vector<std::string_view> uris;
  for (std::string_view line : lines) {
    if (line.empty() || (target == window::kUriList && line.front() == '#')) continue;
    uris.push_back(line);
  }
  if (uris.empty()) return std::unexpected(std::string(kEmptyList));
  if (uris.size() > kMaxFiles) return std::unexpected(std::string(kTooMany));
  std::vector<std::string> paths;
  for (std::string_view uri : uris) {
    auto path = clipboard_file_path(uri);
    if (!path) continue;
    if (!*path) return std::unexpected(std::move(path->error()));
    if ((*path)->empty()) return std::unexpected(std::string(kEmptyPath));
    paths.push_back(std::move(**path));
  }
  if (paths.empty()) return std::unexpected(std::string(kEmptyList));
  return paths;
}

Paths read_paths(window::Clipboard& clipboard, ReadTimings timings) {
  // 2. The content the read is about: whatever the clipboard holds now.
  const std::uint64_t baseline = clipboard.sequence();
  // 3-4.
  std::lock_guard lock(clipboard_read_mutex);
  const Clock::time_point deadline = Clock::now() + timings.budget;
  std::string failure;
  for (;;) {
    // 5. One attempt: what the owner offers, then its file list.
    if (clipboard.sequence() != baseline) return std::unexpected(std::string(kChanged));
    auto targets = clipboard.targets(clipboard_left(deadline));
    if (clipboard.sequence() != baseline) return std::unexpected(std::string(kChanged));
    if (!targets) {
      failure = kBusy;
    } else if (auto target = clipboard_file_target(*targets); !target) {
      // 1. No file list on offer: nothing to paste.
      return std::vector<std::string>{};
    } else {
      auto contents = clipboard.contents(*target, clipboard_left(deadline));
      if (clipboard.sequence() != baseline) return std::unexpected(std::string(kChanged));
      if (!contents.answered) {
        failure = kBusy;
      } else if (!contents.data) {
        failure = kUnreadable;
      } else {
        // Final: a list that cannot be read is not read again.
        return parse_file_list(*target, *contents.data);
      }
    }
    // 6.
    if (Clock::now() >= deadline) return std::unexpected(std::move(failure));
    std::this_thread::sleep_for(timings.pause);
  }
}

std::expected<nlohmann::json, std::string> stage(window::Clipboard& clipboard, runtime::ProfileRuntime& runtime,
                                                 std::string_view draft, ReadTimings timings) {
  auto paths = read_paths(clipboard, timings);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<std::filesystem::path> files(paths->begin(), paths->end());
  auto added = runtime::attachments::add_file(runtime, draft, files);
  if (!added) return std::unexpected(std::move(added.error()));
  return base::json::to_written_value(*added);
}

void register_clipboard_commands(shell::CommandRegistry& registry) {
  registry.add_worker("input_clipboard_files",
                      [](shell::CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
                        auto draft = call.text("draft");
                        if (!draft) return std::unexpected(std::move(draft.error()));
                        auto clipboard = call.app().state<window::Clipboard>();
                        if (!clipboard) return std::unexpected(shell::command_error_from_string(std::string(kNoClipboard)));
                        return shell::WorkerJob([clipboard, runtime = call.lease().shared_runtime(),
                                                 draft = std::move(*draft)]() -> shell::CommandAnswer {
                          return commands::frame::answer(stage(*clipboard, *runtime, draft));
                        });
                      });
}

}  // namespace kestrova::desktop::clipboard_files
