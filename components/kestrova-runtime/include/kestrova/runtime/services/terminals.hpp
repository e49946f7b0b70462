#pragma once

// Interactive shells of a profile, each on a bare engine of its own that runs
// the shell on a pseudo-terminal ("command/exec" with a terminal). Output
// pieces are kept as the engine sent them (base64) in a bounded buffer that
// the front end reads by sequence number. At most 8 terminals per profile.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/terminal_activity.hpp"

namespace kestrova::codex {
class CodexEngine;
}

namespace kestrova::runtime {

struct TerminalOutputChunk {
  std::uint64_t sequence = 0;
  std::string data;  // base64, as the engine sent it
  bool operator==(const TerminalOutputChunk&) const = default;
};

struct TerminalOutput {
  std::string id;
  std::string cwd;
  std::string status;
  std::optional<std::string> error;
  std::vector<TerminalOutputChunk> chunks;
  bool truncated = false;
};

struct TerminalOutputState {
  std::deque<TerminalOutputChunk> chunks;
  std::string status = "starting";
  std::optional<std::string> error;
  std::uint64_t last_sequence = 0;
  std::uint64_t buffered_bytes = 0;
};

struct Terminal {
  std::string id;
  std::string cwd;
  // Declared before the engine: the engine goes first, then the directory.
  std::optional<core::CacheLease> directory;
  std::shared_ptr<codex::CodexEngine> engine;
  std::mutex state_mutex;
  TerminalOutputState state;
  std::mutex activity_mutex;
  TerminalActivity activity;
  // Under the activity mutex: a write opened a bracketed paste that no write
  // has closed yet (a long paste comes in several writes).
  bool paste_open = false;
};

// The registry of a profile runtime's terminals (defined with the runtime's
// asynchronous side, profile_runtime_async.hpp).
struct TerminalRegistry;

namespace terminals {

inline constexpr std::size_t kMaxTerminals = 8;
inline constexpr std::uint64_t kBufferLimit = 1048576;
inline constexpr std::size_t kMaxInput = 65536;
inline constexpr std::string_view kInvalidSize = "终端尺寸无效";
inline constexpr std::string_view kEmptyCommand = "终端命令为空";
inline constexpr std::string_view kClosing = "应用正在关闭";
inline constexpr std::string_view kTooMany = "最多打开 8 个终端，请先关闭不用的终端";
inline constexpr std::string_view kClosed = "终端已经关闭";
inline constexpr std::string_view kInputTooLong = "单次终端输入过长";
inline constexpr std::string_view kDisconnected = "终端连接已断开";
inline constexpr std::string_view kShellMissing = "所选 Shell 未安装，请在常规设置中重新选择";
inline constexpr std::string_view kShellInvalid = "终端 Shell 无效";
inline constexpr std::string_view kWorkdirUnavailable = "无法打开工作目录";

TextResult<> validate_size(std::uint16_t cols, std::uint16_t rows);

// Appends one piece; drops the oldest while over 1 MiB and more than one is
// kept; the status becomes "running".
void push_output(TerminalOutputState& state, std::string data);

base::Awaitable<TextResult<std::string>> start(std::shared_ptr<ProfileRuntime> runtime,
                                               std::vector<std::string> command, std::filesystem::path cwd,
                                               std::uint16_t cols, std::uint16_t rows);
base::Awaitable<TextResult<std::shared_ptr<Terminal>>> lock(TerminalRegistry& registry, std::string_view id);
base::Awaitable<TextResult<TerminalOutput>> read(TerminalRegistry& registry, std::string_view id,
                                                 std::uint64_t after);
base::Awaitable<TextResult<>> write(TerminalRegistry& registry, std::string_view id, std::string text);
base::Awaitable<TextResult<>> resize(TerminalRegistry& registry, std::string_view id, std::uint16_t cols,
                                     std::uint16_t rows);
base::Awaitable<TextResult<>> close(TerminalRegistry& registry, std::string_view id);
base::Awaitable<void> shutdown_all(TerminalRegistry& registry);
base::Awaitable<bool> any_active(TerminalRegistry& registry);
base::Awaitable<TextResult<bool>> any_busy(TerminalRegistry& registry);
// Terminals in the registry (tests and diagnostics).
base::Awaitable<std::size_t> count(TerminalRegistry& registry);

}  // namespace terminals
}  // namespace kestrova::runtime

// The answer of `terminal_read`: {"id", "cwd", "status", "error" (null when
// none), "chunks": [{"sequence", "data"}], "truncated"}, in that order.
template <>
struct kestrova::base::json::Describe<kestrova::runtime::TerminalOutputChunk> {
  using T = kestrova::runtime::TerminalOutputChunk;
  static constexpr std::string_view name = "TerminalOutputChunk";
  static constexpr auto fields = std::tuple{field("sequence", &T::sequence), field("data", &T::data)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::TerminalOutput> {
  using T = kestrova::runtime::TerminalOutput;
  static constexpr std::string_view name = "TerminalOutput";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("cwd", &T::cwd),       field("status", &T::status),
      field("error", &T::error),   field("chunks", &T::chunks), field("truncated", &T::truncated),
  };
};
