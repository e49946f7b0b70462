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
#include "kestrova/runtime/conversation/imaging.hpp"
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

namespace {

// What one read found in the target it looked for: none when the owner
// offers no such target.
struct ClipboardFound {
  std::string target;
  std::string data;
};
using Found = std::expected<std::optional<ClipboardFound>, std::string>;

struct ClipboardWanted {
  // The target to read among those offered, none when none fits.
  std::optional<std::string> (*choose)(const std::vector<std::string>& targets);
  // The text of an owner that offers the target and answers without data.
  std::string_view unreadable;
  // The time its content may take; zero: what is left of the budget.
  std::chrono::milliseconds transfer{0};
  // The most of its content that is read; a larger one is refused.
  std::size_t most = SIZE_MAX;
};

Found clipboard_read(window::Clipboard& clipboard, const ReadTimings& timings, const ClipboardWanted& wanted) {
  // 2. The content the read is about: whatever the clipboard holds now,
  // counted once the changes the display made before are.
  const std::optional<std::uint64_t> settled = clipboard.settled_sequence(timings.settle);
  if (!settled) return std::unexpected(std::string(kBusy));
  const std::uint64_t baseline = *settled;
  // 3-4.
  std::lock_guard lock(clipboard_read_mutex);
  const Clock::time_point deadline = Clock::now() + timings.budget;
  std::string failure;
  for (;;) {
    // 5. One attempt: what the owner offers, then its content.
    if (clipboard.sequence() != baseline) return std::unexpected(std::string(kChanged));
    auto targets = clipboard.targets(clipboard_left(deadline));
    if (clipboard.sequence() != baseline) return std::unexpected(std::string(kChanged));
    if (!targets) {
      failure = kBusy;
    } else if (auto target = wanted.choose(*targets); !target) {
      // 1. Nothing of the kind on offer: nothing to paste.
      return std::optional<ClipboardFound>();
    } else {
      const auto limit = wanted.transfer.count() > 0 ? wanted.transfer : clipboard_left(deadline);
      auto contents = clipboard.contents(*target, limit, wanted.most);
      // An owner that changed the content before it answered did so before
      // its answer came: counted once settled.
      const std::optional<std::uint64_t> after = clipboard.settled_sequence(timings.settle);
      if (!after) return std::unexpected(std::string(kBusy));
      if (*after != baseline) return std::unexpected(std::string(kChanged));
      // Final: the content stays too large however often it is asked for.
      if (contents.over) return std::unexpected(std::string(runtime::attachments::kFileTooLarge));
      if (!contents.answered) {
        failure = kBusy;
      } else if (!contents.data) {
        failure = wanted.unreadable;
      } else {
        return std::optional<ClipboardFound>(ClipboardFound{std::move(*target), std::move(*contents.data)});
      }
    }
    // 6.
    if (Clock::now() >= deadline) return std::unexpected(std::move(failure));
    std::this_thread::sleep_for(timings.pause);
  }
}

std::optional<std::string> clipboard_image_target(const std::vector<std::string>& targets) {
  if (std::find(targets.begin(), targets.end(), window::kImagePng) == targets.end()) return std::nullopt;
  return std::string(window::kImagePng);
}

}  // namespace

Paths read_paths(window::Clipboard& clipboard, ReadTimings timings) {
  auto found = clipboard_read(clipboard, timings, {clipboard_file_target, kUnreadable});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::vector<std::string>{};
  // Final: a list that cannot be read is not read again.
  return parse_file_list((*found)->target, (*found)->data);
}

std::expected<std::optional<std::string>, std::string> read_image(window::Clipboard& clipboard, ReadTimings timings) {
  auto found = clipboard_read(clipboard, timings,
                              {clipboard_image_target, kImageUnreadable, timings.image_transfer, core::kMaxAttachmentBytes});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*found)->data));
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

std::string pasted_image_name(std::string_view bytes) {
  std::string name(kPastedImageStem);
  switch (runtime::imaging::recognise(bytes).value_or(runtime::imaging::Format::png)) {
    case runtime::imaging::Format::jpeg:
      return name + ".jpg";
    case runtime::imaging::Format::webp:
      return name + ".webp";
    default:
      return name + ".png";
  }
}

std::expected<nlohmann::json, std::string> stage_image(window::Clipboard& clipboard, runtime::ProfileRuntime& runtime,
                                                       std::string_view draft, ReadTimings timings) {
  auto image = read_image(clipboard, timings);
  if (!image) return std::unexpected(std::move(image.error()));
  nlohmann::json staged = nlohmann::json::array();
  if (!*image) return staged;
  auto added = runtime::attachments::add_content(runtime, draft, pasted_image_name(**image), "image", **image);
  if (!added) return std::unexpected(std::move(added.error()));
  staged.push_back(base::json::to_written_value(*added));
  return staged;
}

void register_clipboard_commands(shell::CommandRegistry& registry) {
  using Stage = std::expected<nlohmann::json, std::string> (*)(window::Clipboard&, runtime::ProfileRuntime&,
                                                                std::string_view, ReadTimings);
  const auto add = [&registry](std::string_view name, Stage staging) {
    registry.add_worker(name, [staging](shell::CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
      auto draft = call.text("draft");
      if (!draft) return std::unexpected(std::move(draft.error()));
      auto clipboard = call.app().state<window::Clipboard>();
      if (!clipboard) return std::unexpected(shell::command_error_from_string(std::string(kNoClipboard)));
      return shell::WorkerJob([clipboard, staging, runtime = call.lease().shared_runtime(),
                               draft = std::move(*draft)]() -> shell::CommandAnswer {
        return commands::frame::answer(staging(*clipboard, *runtime, draft, ReadTimings{}));
      });
    });
  };
  add("input_clipboard_files", &stage);
  add("input_clipboard_image", &stage_image);
}

}  // namespace kestrova::desktop::clipboard_files
