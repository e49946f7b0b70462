/*
 * Lists and configures skills through the engine, and builds the input items for a turn. The
 * CodexEngine methods forward to functions that check local paths, send one request and check the
 * reply. Changing a skill's state and preparing a turn both fetch a fresh catalog first, so a
 * skill is accepted on the engine's current view of the workspace. Turn preparation also depends
 * on ThreadTables, where the thread's workspace must have been recorded beforehand.
 */
#include "kestrova/codex/skills.hpp"

#include <algorithm>

#include "operation_support.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The two locks are taken one after the other and not held together, so there is no lock order to
// respect. A repeated thread id overwrites both earlier entries.
void ThreadTables::record(const std::string& thread_id, const fs::path& cwd, const std::string& runtime_context) {
  {
    std::lock_guard lock(workspace_mutex_);
    workspaces_[thread_id] = cwd;
  }
  std::lock_guard lock(context_mutex_);
  runtime_contexts_[thread_id] = runtime_context;
}

std::optional<fs::path> ThreadTables::workspace(const std::string& thread_id) {
  std::lock_guard lock(workspace_mutex_);
  auto found = workspaces_.find(thread_id);
  if (found == workspaces_.end()) return std::nullopt;
  // Copied while the lock is held, so the caller keeps no reference into the map.
  return found->second;
}

std::optional<std::string> ThreadTables::runtime_context(const std::string& thread_id) {
  std::lock_guard lock(context_mutex_);
  auto found = runtime_contexts_.find(thread_id);
  if (found == runtime_contexts_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<EngineResult<SkillCatalog>> CodexEngine::skills_list(fs::path cwd) {
  // Not a coroutine itself: it returns the awaitable of the function below, which refers to this
  // engine, so the engine must outlive it.
  return skills::list(*this, std::move(cwd));
}

asio::awaitable<EngineResult<void>> CodexEngine::skills_extra_roots_set(std::vector<fs::path> roots) {
  return skills::set_extra_roots(*this, std::move(roots));
}

asio::awaitable<EngineResult<void>> CodexEngine::skills_config_write(fs::path cwd, fs::path skill_path,
                                                                     bool enabled) {
  return skills::write_config(*this, std::move(cwd), std::move(skill_path), enabled);
}

namespace skills {

namespace {

AgentError skill_unavailable() { return AgentError::config("所选 Skill 不存在、未发现或已禁用，请刷新后重试"); }

bool names_regular_file(const fs::path& path) {
  // The error_code overload does not throw; a missing or unreadable path counts as no regular
  // file. Links are followed.
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

EngineResult<json> skill_item(const SkillInput& input, const SkillCatalog& catalog) {
  for (const SkillMetadata& skill : catalog.skills) {
    // The name alone does not settle the match. When two enabled skills share a name, the loop
    // goes on until the path fits too.
    if (!skill.enabled || skill.name != input.name) continue;
    if (!names_regular_file(input.path)) break;  // no later skill can match either
    // Sends the catalog's spelling of the path, not the caller's, which may reach the same file
    // through a link.
    if (same_path(skill.path, input.path)) return json{{"name", skill.name}, {"path", skill.path}, {"type", "skill"}};
  }
  return std::unexpected(skill_unavailable());
}

}  // namespace

asio::awaitable<EngineResult<SkillCatalog>> list(CodexEngine& engine, fs::path cwd) {
  if (!cwd.is_absolute()) co_return std::unexpected(AgentError::config("Skill 会话目录必须是绝对路径"));
  auto cwd_text = request_text(cwd);
  if (!cwd_text) co_return std::unexpected(std::move(cwd_text.error()));
  json params = {{"cwds", json::array({std::move(*cwd_text)})}, {"forceReload", true}};
  auto result = co_await requests::call(engine.request_path(), "skills/list", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The key is tested before the access because operator[] on a mutable object would insert a
  // missing key as null.
  const json* data = result->is_object() && result->contains("data") ? &(*result)["data"] : nullptr;
  // One directory was asked for, so exactly one catalog is expected back.
  if (data == nullptr || !data->is_array() || data->size() != 1) {
    co_return std::unexpected(AgentError::invalid_response("invalid skills/list response"));
  }
  auto catalog = read_record<SkillCatalog>((*data)[0]);
  if (!catalog) co_return std::unexpected(AgentError::invalid_response("invalid skill catalog"));
  // Compared as resolved paths, so a workspace reached through a link still matches. A directory
  // that no longer exists matches nothing and fails here.
  if (!same_path(catalog->cwd, cwd)) {
    co_return std::unexpected(AgentError::invalid_response("skill catalog belongs to another workspace"));
  }
  co_return std::move(*catalog);
}

asio::awaitable<EngineResult<void>> set_extra_roots(CodexEngine& engine, std::vector<fs::path> roots) {
  json texts = json::array();
  // All roots are checked before the request goes out, so one bad root means that nothing is sent.
  // An empty list is sent as an empty array.
  for (const fs::path& root : roots) {
    std::error_code error;
    if (!root.is_absolute() || !fs::is_directory(fs::status(root, error))) {
      co_return std::unexpected(AgentError::config("Skill 根目录不存在或不是绝对路径"));
    }
    auto text = request_text(root);
    if (!text) co_return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  json params = {{"extraRoots", std::move(texts)}};
  auto result = co_await requests::call(engine.request_path(), "skills/extraRoots/set", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return EngineResult<void>();
}

asio::awaitable<EngineResult<void>> write_config(CodexEngine& engine, fs::path cwd, fs::path skill_path,
                                                 bool enabled) {
  auto path_text = request_text(skill_path);
  if (!path_text) co_return std::unexpected(std::move(path_text.error()));
  auto catalog = co_await list(engine, std::move(cwd));
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The enabled state is deliberately not part of the test: a disabled skill must still be found,
  // or it could not be enabled again.
  const bool discovered = std::any_of(catalog->skills.begin(), catalog->skills.end(),
                                      [&](const SkillMetadata& skill) { return same_path(skill.path, skill_path); });
  if (!discovered) co_return std::unexpected(AgentError::config("Skill 尚未发现，无法修改启用状态"));
  json params = {{"enabled", enabled}, {"path", std::move(*path_text)}};
  auto result = co_await requests::call(engine.request_path(), "skills/config/write", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return EngineResult<void>();
}

asio::awaitable<EngineResult<std::vector<json>>> prepare_turn_input(CodexEngine& engine, std::string thread_id,
                                                                    std::vector<TurnInput> input) {
  // Skill paths are matched against the catalog of the thread's own workspace, so a thread without
  // a recorded one cannot take input.
  auto cwd = engine.thread_tables().workspace(thread_id);
  if (!cwd) co_return std::unexpected(AgentError::invalid_response("start or resume the thread before sending input"));
  auto catalog = co_await list(engine, std::move(*cwd));
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<json> items;
  items.reserve(input.size());
  // Items keep the order of the input, and the first one that fails rejects the whole turn.
  for (const TurnInput& one : input) {
    auto item = input_item(one, *catalog);
    if (!item) co_return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  co_return items;
}

EngineResult<json> input_item(const TurnInput& input, const SkillCatalog& catalog) {
  if (const auto* text = std::get_if<TextInput>(&input)) return json{{"text", text->text}, {"type", "text"}};
  if (const auto* image = std::get_if<LocalImageInput>(&input)) {
    auto path = request_text(image->path);
    if (!path) return std::unexpected(std::move(path.error()));
    return json{{"path", std::move(*path)}, {"type", "localImage"}};
  }
  // Reached when the input is neither text nor an image. A further alternative in the variant
  // would need its own branch above, or std::get throws here.
  return skill_item(std::get<SkillInput>(input), catalog);
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // canonical needs the path to exist, so two equal spellings of a missing file give false. For
  // existing paths, /w/a/../b and /w/b compare equal when /w/a is an ordinary directory.
  const fs::path first = fs::canonical(a, error);
  if (error) return false;
  const fs::path second = fs::canonical(b, error);
  if (error) return false;
  return first == second;  // component by component
}

}  // namespace skills

}  // namespace kestrova::codex
