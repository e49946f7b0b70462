#pragma once

// The engine's skills: the catalog of one working directory, the extra skill
// roots, switching a skill on or off, and the input items of a turn, whose
// named skills are resolved against a freshly listed catalog of the thread's
// working directory. The engine reloads its skills for every listing; nothing
// of a catalog is kept here.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/codex/engine.hpp"

namespace kestrova::codex::skills {

// The catalog of `cwd` (absolute), with the engine's spelling of its cwd.
// Config "Skill 会话目录必须是绝对路径" for a relative directory, nothing
// sent; InvalidResponse "invalid skills/list response" unless the listing
// holds exactly one catalog, "invalid skill catalog" when it cannot be read,
// "skill catalog belongs to another workspace" when its cwd is another
// directory.
boost::asio::awaitable<EngineResult<SkillCatalog>> list(CodexEngine& engine, std::filesystem::path cwd);

// Config "Skill 根目录不存在或不是绝对路径" for the first root that is not
// an absolute path of an existing directory; nothing is sent then.
boost::asio::awaitable<EngineResult<void>> set_extra_roots(CodexEngine& engine,
                                                           std::vector<std::filesystem::path> roots);

// Sends the caller's `skill_path` as given, once the directory's catalog holds
// a skill of that file; Config "Skill 尚未发现，无法修改启用状态" otherwise.
boost::asio::awaitable<EngineResult<void>> write_config(CodexEngine& engine, std::filesystem::path cwd,
                                                        std::filesystem::path skill_path, bool enabled);

// The engine input items of a turn of `thread_id`, in input order. Lists the
// thread's skills first, also when no input names a skill. InvalidResponse
// "start or resume the thread before sending input" for a thread this client
// has no record of.
boost::asio::awaitable<EngineResult<std::vector<nlohmann::json>>> prepare_turn_input(CodexEngine& engine,
                                                                                     std::string thread_id,
                                                                                     std::vector<TurnInput> input);

// One input item. A skill becomes the catalog's first enabled skill of exactly
// that name whose path is the same existing regular file, carrying the
// catalog's name and path; Config "所选 Skill 不存在、未发现或已禁用，请刷新后重试"
// when there is none.
EngineResult<nlohmann::json> input_item(const TurnInput& input, const SkillCatalog& catalog);

// Whether both paths exist and resolve (links followed) to the same path.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrova::codex::skills
