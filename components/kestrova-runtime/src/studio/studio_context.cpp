/*
 * Composes the text that tells an agent where the research project lives, and sets up the skills
 * an engine session can use. The text is a fixed block of instructions followed by one JSON object
 * of capabilities and paths. The skill side runs as a coroutine: it sets the extra roots, reads
 * the engine's catalog, switches off system skills outside the allowed list and, when there is a
 * source, records the outcome in skills.json. The context names that same file under
 * skillDiagnostics, so both sides must derive its path alike. Failures travel back as message
 * texts.
 */
#include "kestrova/runtime/studio/studio_context.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/protocol_records.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"

namespace kestrova::runtime::studio_context {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The instruction text before the context object: a line feed, then these
// lines, one empty line between every two.
constexpr std::string_view kInstructionLines[] = {
    "# 研究环境",
    "本节适用于使用 Kestrova 研究工程的任务；外部项目工作按项目环境中的 cwd 和项目约定进行。",
    "简单计算使用已有执行环境。需要研究工程依赖（如 MirvBT）、Library 内容接口或修改工程源码时，调用 prepare_research 准备或复用工作区，以最新回执的 project、python、data 和 base_commit 为准；先读该工程 README 中与任务有关的接口和示例。",
    "sourceKind 为 account_source 时，source 是账号当前运行的工程，供查阅；为 thread_worktree 时，它是本会话已准备的工程副本，可在其中修改。data 是研究内容的持久目录，行情输入则来自 data_catalog 返回的文件路径。使用回执中的 Python，向 Library 显式传入 data，或按 README 为执行进程设置 MIRVRESEARCH_DATA。",
    "# 保存与续改",
    "普通解释、初步判断和临时推算可以留在对话中。任务要求交付可继续使用的研究报告或策略时，通常用 Library 保存正文和必要附件；独立实验结果按任务需要保留。用户明确的保存要求优先，常规保存可随任务完成，无需另行询问。",
    "继续同一项研究或策略时，先读取当前修订，保留未涉及的标题、摘要、数据性质、正文、附件、配置和依据，用同一 id 和 expected_revision 保存完整的新修订。Library.save 是完整修订写入，省略的可选字段使用默认值，不会自动继承；调用方式见 README。遇到修订冲突，重新读取并整合本次修改。references 记录实际使用的研究、策略及结果的确切修订；自身旧修订由历史保留。",
    "# 内容交付",
    "正文围绕问题、结论和依据组织，页面头部已有标题和摘要。图表用于解释比较或变化，数据表用于查看明细；按需复用 Markdown、指标、ECharts 和数据表组件，格式查 README。正文引用的图片、图表配置、数据及代码文件随本修订保存，采用实际附件路径。",
    "保存成功后读取该修订，确认正文及必要附件可读取，使用当前工程链接 API 返回的页面和附件链接交付。可用 open_content 展示主要内容；queued 表示展示请求已排队，页面渲染是否正确仍以实际检查为准。普通内容保存即可生效，交付平台策略附件无需启用研究工程。",
    "# 工程功能",
    "用户要求开发研究工程的功能、页面或可由回测面板调用的模块时，在本会话工程副本中实现。工程源码和依赖声明进入 Git，Library 的研究内容与文件留在 data。完成与改动相关的验证，自行提交和整合当前账号基线，再通过 activate_research 申请启用明确提交。检查期间可查询进度；检查通过但等待启用时，完成本轮并向用户说明“改动已验证，等待当前执行结束后启用”，停止轮询等待。客户端会在所有对话及相关执行结束后启用；只有收到 ready 才能报告已启用。失败或需要整合时，按回执处理并说明实际状态。",
    "新增表结构使用 Alembic，在隔离测试库验证，正式库升级由客户端启用流程执行。账号主线、客户端数据库、其他会话工作区和 host 状态由宿主管理。验证针对本次交付：普通研究计算检查实际结果和必要材料，无需运行研究工程全量回归。",
    "研究工程位置（JSON 路径数据）：",
};

// The separator goes before each line except the first, so the text ends right after the final
// label with no line feed, and the JSON object that build_context appends continues that last
// line.
std::string instruction_text() {
  std::string text = "\n";
  bool first = true;
  for (std::string_view line : kInstructionLines) {
    if (!first) text += "\n\n";
    first = false;
    text += line;
  }
  return text;
}

// A path as a JSON string, or null for an absent one.
TextResult<json> path_value(const std::optional<fs::path>& path) {
  // The key stays in the object with a null value, so a tool that is not configured can be told
  // apart from a key that was never written.
  if (!path) return json(nullptr);
  std::string text = path->string();
  // JSON text must be UTF-8, while a POSIX file name can hold other bytes; such a path becomes an
  // error here instead of reaching the JSON writer.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string(core::kInvalidPathTextMessage));
  return json(std::move(text));
}

}  // namespace

// Assembles the whole object before any text is produced. It does not test that the folders, files
// or tools it names exist, so a path in the result is a location and no proof of presence.
TextResult<std::string> build_context(const ProfileRuntime& runtime, const fs::path& source, const fs::path& results,
                                      bool thread_worktree) {
  const ProfileConfig& config = runtime.config();
  const core::ResearchPaths paths = studio_paths::research_layout(runtime);
  const fs::path state = core::storage_paths::state_dir(paths);
  json context = json::object();
  // The research-data mutex is held only for the test.
  context["capabilities"] = {{"localDataRead", runtime.has_research_data()},
                             {"nativeTerminal", config.managed_python.has_value()},
                             {"projectBuild", true},
                             {"projectDatabase", true}};
  const std::pair<const char*, std::optional<fs::path>> located[] = {
      {"data", paths.library},
      {"results", results},
      {"skillDiagnostics", state / "skills.json"},
      {"source", source},
      {"status", state / "status.json"},
  };
  // A single path that cannot be written as text fails the whole context; no partial object is
  // returned.
  for (const auto& [key, path] : located) {
    auto value = path_value(path);
    if (!value) return std::unexpected(std::move(value.error()));
    context[key] = std::move(*value);
  }
  json execution = json::object();
  const std::pair<const char*, std::optional<fs::path>> tools[] = {
      {"environments", paths.cache / "environments"},
      {"git", config.private_git_path},
      {"node", config.managed_tool_companion_path},
      {"python", config.managed_python},
      {"uv", config.managed_tool_path},
  };
  for (const auto& [key, path] : tools) {
    auto value = path_value(path);
    if (!value) return std::unexpected(std::move(value.error()));
    execution[key] = std::move(*value);
  }
  context["execution"] = std::move(execution);
  // These two words are explained to the reader in kInstructionLines, so a change here needs the
  // same change there.
  context["sourceKind"] = thread_worktree ? "thread_worktree" : "account_source";
  return instruction_text() + base::json::to_string(context);
}

// Describes the active account source, which is why it passes false and the object says
// account_source. Without an active source the result is an empty string and not an error, so a
// caller has to handle both.
TextResult<std::string> thread_worktree_context(const ProfileRuntime& runtime) {
  auto source = active_research_source(runtime);
  if (!source) return std::string();
  const fs::path results = studio_paths::research_layout(runtime).research / "worktrees" / "outputs";
  return build_context(runtime, *source, results, false);
}

// Returns one root or none. The error_code overload keeps a missing or unreadable folder from
// throwing; it simply counts as having no skills.
std::vector<fs::path> project_skill_root(const std::optional<fs::path>& source) {
  if (!source) return {};
  fs::path root = *source / ".agents" / "skills";
  std::error_code error;
  if (!fs::is_directory(root, error)) return {};
  return {std::move(root)};
}

// Either sign is enough: the reported scope, or a grandparent folder named .system. For example,
// a/.system/pdf/SKILL.md matches under any scope, while a/.system/SKILL.md does not, because its
// grandparent is a.
bool is_system_skill(std::string_view scope, const fs::path& skill_file) {
  return scope == "system" || skill_file.parent_path().parent_path().filename() == ".system";
}

TextResult<json> serialize_catalog(const codex::SkillCatalog& catalog) {
  auto text = codex::write_skill_catalog(catalog, base::json::Layout::compact);
  if (!text) return std::unexpected(std::string(core::kInvalidPathTextMessage));
  // Read back as a free value, whose objects keep their keys in byte order.
  auto value = base::json::read<json>(*text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Writes to a temporary file beside the target and gives it the target's name only once its bytes
// are written and synced, so a failure before the rename leaves the previous record in place.
TextResult<> write_state_json(const fs::path& path, const json& value) {
  // 1. No link on the way, the target first.
  if (auto checked = core::reject_reparse_points(path); !checked) return checked;
  // 2.
  const fs::path parent = path.parent_path();
  // Both parts are needed before a folder is created: a bare skills.json has an empty parent, and
  // state/ has no file name.
  if (parent.empty() || !path.has_filename()) return std::unexpected(std::string(kDataFolderInvalid));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error || !fs::is_directory(parent, error)) return std::unexpected(std::string(kDataFolderNotCreated));
  // 3.
  auto temporary = core::create_temporary_file(parent);
  if (!temporary) return std::unexpected(std::string(kRecordNotCreated));
  // Closes before removing, since Windows can refuse to delete an open file. The removal result is
  // dropped so that the caller gets the first cause.
  auto fail = [&](std::string_view message) -> TextResult<> {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::string(message));
  };
  // The sync must precede the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (!temporary->file.write_all(base::json::to_string(value)) || !temporary->file.sync()) {
    return fail(kRecordNotSaved);
  }
  // 4.
  if (!platform::rename_replacing(temporary->path, path)) return fail(kVersionNotSwitched);
  // The new record is already in place from here on, so a failed directory sync is not reported as
  // a failed write.
  temporary->file.close();
  (void)platform::sync_directory(parent);
  core::remove_leftover_temporary_files(parent);
  return {};
}

// The engine is taken by reference and must outlive the coroutine, whereas the other arguments are
// held by value across each suspension. An early error does not undo earlier steps: roots already
// set and skills already switched off stay that way.
boost::asio::awaitable<TextResult<>> load_skill_context(std::shared_ptr<ProfileRuntime> runtime,
                                                        codex::AgentEngine& engine, fs::path cwd,
                                                        std::optional<fs::path> source) {
  auto context = runtime->launch_context();
  if (!context || context->workers == nullptr) co_return std::unexpected(std::string(kLaunchContextMissing));
  // 1. The source's own skills first, the manual skill last.
  std::vector<fs::path> roots = project_skill_root(source);
  // Capturing the shared pointer by value keeps the profile alive while the installation runs on a
  // worker thread.
  auto install = [runtime] { return product_skills::install_manual_skill(*runtime); };
  auto manual = co_await context->workers->run_blocking(std::move(install));
  if (!manual) co_return std::unexpected(std::move(manual.error()));
  roots.push_back(std::move(*manual));
  // 2-3.
  if (auto set = co_await engine.skills_extra_roots_set(roots); !set) {
    co_return std::unexpected(set.error().display());
  }
  // Listed only after the roots are set, so that the catalog is read with them in effect.
  auto catalog = co_await engine.skills_list(cwd);
  if (!catalog) co_return std::unexpected(catalog.error().display());
  // 4.
  for (auto& skill : catalog->skills) {
    // Skills that are already off need no write, and those that are not system skills are left as
    // the user has them.
    if (!skill.enabled || !is_system_skill(skill.scope, skill.path)) continue;
    if (std::find(std::begin(kAllowedSystemSkills), std::end(kAllowedSystemSkills), skill.name) !=
        std::end(kAllowedSystemSkills)) {
      continue;
    }
    if (auto off = co_await engine.skills_config_write(cwd, skill.path, false); !off) {
      co_return std::unexpected(off.error().display());
    }
    // The local copy follows the engine's setting, so the record shows the state after the
    // switches without a second listing.
    skill.enabled = false;
  }
  // 5.
  if (!source) co_return TextResult<>{};
  // The closure takes over the catalog, roots and source, so they must not be used in the
  // coroutine after this point.
  auto record = [runtime, catalog = std::move(*catalog), roots = std::move(roots),
                 source = std::move(*source)]() -> TextResult<> {
    auto serialized = serialize_catalog(catalog);
    if (!serialized) return std::unexpected(std::move(serialized.error()));
    json file = json::object();
    file["catalog"] = std::move(*serialized);
    file["engine"] = std::string(kCatalogEngine);
    json listed = json::array();
    for (const fs::path& root : roots) {
      auto value = path_value(root);
      if (!value) return std::unexpected(std::move(value.error()));
      listed.push_back(std::move(*value));
    }
    file["roots"] = std::move(listed);
    file["schema"] = 1;
    auto source_value = path_value(source);
    if (!source_value) return std::unexpected(std::move(source_value.error()));
    file["source"] = std::move(*source_value);
    // Has to stay the path that build_context publishes as skillDiagnostics.
    const fs::path target = core::storage_paths::state_dir(studio_paths::research_layout(*runtime)) / "skills.json";
    return write_state_json(target, file);
  };
  co_return co_await context->workers->run_blocking(std::move(record));
}

}  // namespace kestrova::runtime::studio_context
