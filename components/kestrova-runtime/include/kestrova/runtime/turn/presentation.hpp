#pragma once

// What the research agent asks the desktop to show: a local file it wrote
// or a registered research result. Accepted requests wait in the profile
// runtime's queue (at most kMaxPending) until the front end acknowledges
// them by id or the runtime closes; they outlive the run that made them.
//
// A file must lie, after every link is resolved, inside the thread's working
// folder, one of its project folders or the run's own directory, so that an
// agent steered by outside material cannot queue any readable file.
//
// The queue has its own mutex, never held with the store mutex nor across a
// file-system check; the revision is published after it is released.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/presentation_queue.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/tools/tool_runtime.hpp"

namespace kestrova::runtime {

namespace presentation {

inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::string_view kLinkPrefix = "kestrova://artifact/";

inline constexpr std::string_view kClosing = "账号正在退出";
inline constexpr std::string_view kRunNotRunning = "只能在当前执行轮次中展示成果";
inline constexpr std::string_view kInvalidTarget = "展示路径无效";
inline constexpr std::string_view kInvalidLink = "研究成果链接无效";
inline constexpr std::string_view kInvalidKind = "研究成果类型无效";
inline constexpr std::string_view kTitleMissing = "研究标题缺失";
inline constexpr std::string_view kNotLocal = "展示入口只接收本地文件或研究室登记链接";
inline constexpr std::string_view kNotAFile = "待展示文件不存在或不是普通文件";
inline constexpr std::string_view kOutsideRoots = "只能展示当前会话或项目目录中的文件";
inline constexpr std::string_view kTooMany = "待展示内容过多，请在对话中提供其余链接";

}  // namespace presentation

// {"id","thread","workspace","target":{"kind":"file","path"} or
// {"kind":"publication","reference":{"kind","id","version"},"title"}}.
nlohmann::json presentation_json(const Presentation& presentation);
// The same as a written value (base::json::written) whose members keep that
// order wherever it is sent.
nlohmann::json presentation_entry(const Presentation& presentation);

namespace presentation {

// Checks the request of the running run `run_id`, resolves `target` to a
// file or a research result and queues it; answers a copy of what was
// queued, or the first refusal (nothing queued, nothing published).
// Blocking (store reads and file checks).
TextResult<Presentation> present(ProfileRuntime& runtime, std::string_view run_id, std::string_view target);

// The tool endpoint's form of an accepted presentation.
AcceptedPresentation accepted(const Presentation& presentation);

// present for the open-content plane (ToolRuntime::present): the input's
// target, answered in the endpoint's form.
std::expected<AcceptedPresentation, std::string> present_for_tool(ProfileRuntime& runtime, std::string_view run_id,
                                                                  const tool_protocol::OpenContentInput& input);

// A copy of the whole queue, in acceptance order.
std::vector<Presentation> current(ProfileRuntime& runtime);

// Removes every pending presentation with `id`; publishes nothing.
void acknowledge(ProfileRuntime& runtime, std::string_view id);

}  // namespace presentation
}  // namespace kestrova::runtime
