#pragma once

// The one configuration every runtime profile opens with: where its data
// lives, which engine and tool host it starts, the start-up model and the
// managed tools; built once by the start-up sequence from the data root, the
// program folder and the development variables. Also the development preview
// switch, evaluated afresh on every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "shell/host.hpp"

namespace kestrova::desktop::shell {

inline constexpr std::string_view kNoStartupModel = "尚未配置模型，请在设置的模型页面添加；历史记录仍可查看。";
inline constexpr std::string_view kApplicationPathMissing = "application path";
inline constexpr std::string_view kEngineFallback = "codex";
inline constexpr std::string_view kToolHostName = "kestrova-tool-host";
inline constexpr std::string_view kPreviewMarker = "Kestrova/development-preview.enabled";

struct RuntimeConfig {
  std::string product = "kestrova";
  std::string profile = "guest";
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path temp_dir;
  std::filesystem::path engine;
  std::filesystem::path tool_host;
  std::optional<runtime::StartupModelSettings> startup_model;
  std::optional<std::string> model_unavailable;
  std::optional<std::filesystem::path> python;
  std::optional<std::filesystem::path> uv;
  std::optional<std::filesystem::path> node;
  std::optional<std::filesystem::path> git;
  std::optional<std::filesystem::path> research_source;

  // `product`, `profile` and the three folders under `data_dir` filled in; the
  // managed tools and the research source none.
  static RuntimeConfig make(std::filesystem::path data_dir, std::filesystem::path engine, std::filesystem::path tool_host,
                            std::optional<runtime::StartupModelSettings> startup_model,
                            std::optional<std::string> model_unavailable);
};

// The start-up model of the dotenv file named by KESTROVA_ENV_FILE, with the
// host's variables for its "$NAME" substitutions: the model, or the engine
// error's display text.
core::TextResult<std::optional<runtime::StartupModelSettings>> environment_model(const DesktopHost& host,
                                                                                 const std::filesystem::path& file);

// Fails only with kApplicationPathMissing, when the program path is unknown.
core::TextResult<RuntimeConfig> runtime_config(const DesktopHost& host, std::filesystem::path data_root,
                                               const std::filesystem::path& resource_folder);

// The profile template of RuntimeProfiles: the data root with its folders, the
// engine and the tool host, the start-up model, the managed tools, and the
// product name (the data root's instance id, once start-up has set it) as
// the namespace of stored model credentials. Python enables the execution
// environment of accounts; without it execution stays disabled.
runtime::ProfileConfig profile_template(const RuntimeConfig& config);

namespace development_preview {
bool enabled(const DesktopHost& host);
}  // namespace development_preview

}  // namespace kestrova::desktop::shell
